// Reading the host files that the command line names, and the texts of their errors.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/format.h"

// The system's reading of errno e, in lower case like the rest of the error texts.
std::string ErrnoReason(int e);

// The whole file; errors read "open NAME: reason" or "read NAME: reason".
core::Result<core::Bytes> ReadHostFile(const std::string& name);

// Like mkdir -p: an existing directory is fine.
core::Error MkdirAll(const std::string& path, mode_t perm);
