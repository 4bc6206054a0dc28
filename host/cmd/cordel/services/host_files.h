// Reading the host files that the command line names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/format.h"

// The whole file; errors read "open NAME: reason" or "read NAME: reason".
core::Result<core::Bytes> ReadHostFile(const std::string& name);
// The whole of a regular file of at most limit bytes. Anything else (a FIFO,
// a device, a directory, a larger file) is an error naming the file, found
// before a byte is read; a file that grows past limit meanwhile stops there.
core::Result<core::Bytes> ReadRegularHostFile(const std::string& name, uint64_t limit);

// Like mkdir -p: an existing directory is fine.
core::Error MkdirAll(const std::string& path, mode_t perm);
