/*
 * Opens first and checks the type on the open descriptor, so the file that was checked is the one
 * the caller gets.
 */
#include "base/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/format.h"

core::Result<int> OpenRegularFile(int dirfd, const std::string& path, int flags, const std::string& shown,
                                  mode_t mode) {
  // With O_NONBLOCK, opening a FIFO for reading returns at once even without a writer.
  int fd = openat(dirfd, path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return core::Errorf("open %s: %s", shown, core::ErrnoText(errno));
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Errorf("open %s: not a regular file", shown);
  }
  int fl = fcntl(fd, F_GETFL);
  if (fl >= 0) fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}
