// Reading the host files that the command line names.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/format.h"

// The whole file; errors read "open NAME: reason" or "read NAME: reason".
core::Result<core::Bytes> ReadHostFile(const std::string& name);

// Like mkdir -p: an existing directory is fine.
core::Error MkdirAll(const std::string& path, mode_t perm);
