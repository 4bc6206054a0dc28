// Opening and reading files that must be regular files: a FIFO or a device at
// a configured path must not block start-up or the keyboard, nor be read as
// one, and nothing read whole may be larger than its use allows.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/format.h"

namespace core {

// openat(dirfd, path, flags | O_NONBLOCK, mode), then refuses anything but a
// regular file ("open PATH: not a regular file") and clears O_NONBLOCK again.
// Errors read "open PATH: reason", with shown as PATH, and wrap the reason
// alone for messages that name the file themselves.
Result<int> OpenRegularFile(int dirfd, const std::string& path, int flags, const std::string& shown,
                                  mode_t mode = 0);

// Everything in fd, which it closes, when fd is a regular file of at most
// limit bytes. Anything else (a FIFO, a device, a directory, a larger file) is
// refused before a byte is read; a file that grows past limit meanwhile stops
// there. Errors read "open SHOWN: not a regular file", "read SHOWN: larger
// than LIMIT bytes" or "read SHOWN: reason", and wrap the reason alone.
// The refusals wrap ErrNotRegularFile() or ErrFileTooLarge(), for callers
// with a message of their own.
Result<Bytes> ReadRegularFile(int fd, uint64_t limit, const std::string& shown);

// The last limit bytes of fd, or all of it when shorter, and the offset they
// start at. fd stays the caller's and keeps its offset (pread). It is refused
// as by ReadRegularFile when it is no regular file; a file that grows
// meanwhile gives no more than limit bytes.
struct FileTail {
  Bytes bytes;
  uint64_t from = 0;
};
Result<FileTail> ReadRegularFileTail(int fd, uint64_t limit, const std::string& shown);

const Error& ErrNotRegularFile();
const Error& ErrFileTooLarge();

}  // namespace core
