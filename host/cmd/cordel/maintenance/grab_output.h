// Where a grab's bytes go: the path the user named, taken as the shell's ">"
// would take it (links followed, with the kernel's own link protections).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"

// A path that does not exist yet, or a regular file, gets the whole of data
// through a ReplacingFile beside the file it resolves to: a link stays a link
// and a failure leaves the earlier file. Anything else that exists (a FIFO, a
// device, /dev/stdout, /dev/fd/N) is opened for writing without creating or
// truncating anything and written in place. No error only once every byte
// was written and the close succeeded. atCreate, when given, tells whether
// the error came before any byte could be written.
core::Error WriteGrabOutput(const std::string& target, std::span<const uint8_t> data, bool* atCreate = nullptr);
