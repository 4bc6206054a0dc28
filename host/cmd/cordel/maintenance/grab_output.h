// Where a grab's bytes go: the path the user named, taken as the shell's ">"
// would take it (links followed, with the kernel's own link protections).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

// /dev/stdout, /dev/stderr, /dev/fd/N and /proc/self/fd/N name descriptors of
// this process: data goes through that descriptor as a stream, and nothing is
// renamed, created, reopened or truncated. An existing file of any other kind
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
