// Where a grab's bytes go: the path the user named, taken as the shell's ">"
// would take it (links followed, with the kernel's own link protections).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name descriptors of
// this process: data goes through that descriptor as a stream, and nothing is
// renamed, created, reopened or truncated. Only a descriptor the caller handed
// in (base/handed_descriptors.h) is one: any other fails as closed, and so
// does any other name that reopens one of the program's own pipes or devices. An existing file of any other kind
// (links followed) is written in place: a regular file is truncated first and
// keeps its inode, mode, owner and other links; a FIFO or device is written as
// it is. A path that does not exist yet gets the whole of data through a
// ReplacingFile beside the name it resolves to, so a failure leaves no half
// file. No error only once every byte was written and the close succeeded;
// from then on (and from the truncation of a regular file) the caller owns the
// program's end (core::ClaimEnd): a signal waits for the mode to end it.
// atCreate, when given, tells whether the error came before any byte could
// be written.
core::Error WriteGrabOutput(const std::string& target, std::span<const uint8_t> data, bool* atCreate = nullptr);

// Whether target is the file standard output goes to (the same file through
// a descriptor the caller handed in, or by name) and that file keeps what is
// written as one stream: a regular file, a pipe, a socket or a block device.
// The grab's bytes are then all that may go there. A character device (a
// terminal, /dev/null) is never such a file.
bool GrabGoesToStdout(const std::string& target);
// Where a grab's own lines (progress, OK) go: standard error when the grab
// itself goes to standard output, else standard output.
int GrabLinesFd(const std::string& target);
