// Opening a file that must be a regular file: a FIFO or a device at a
// configured path must not block start-up or the keyboard, nor be read as one.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>

#include "core/error.h"

// openat(dirfd, path, flags | O_NONBLOCK, mode), then refuses anything but a
// regular file ("open PATH: not a regular file") and clears O_NONBLOCK again.
// Errors read "open PATH: reason", with shown as PATH.
core::Result<int> OpenRegularFile(int dirfd, const std::string& path, int flags, const std::string& shown,
                                  mode_t mode = 0);
