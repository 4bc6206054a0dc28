// Reading the host files that the command line names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/format.h"

// The whole of a regular file of at most limit bytes, through ReadRegularFile:
// anything else is an error naming the file, found before a byte is read. A
// failed open reads "open NAME: reason".
core::Result<core::Bytes> ReadRegularHostFile(const std::string& name, uint64_t limit);

// Like mkdir -p: an existing directory is fine.
core::Error MkdirAll(const std::string& path, mode_t perm);
