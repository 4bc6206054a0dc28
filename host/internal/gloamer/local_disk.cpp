#include "gloamer/local_disk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"
#include "core/strings.h"

namespace gloamer {

namespace {

core::Error openError(const std::string& path, std::string_view why) {
  return core::Error::New(core::Format("open %s: %s", path, why));
}

core::Error openError(const std::string& path, int err) { return openError(path, std::strerror(err)); }

}  // namespace

namespace {

// fd when it is a regular file, made blocking again; else closed, -1 and EINVAL.
int keepIfRegular(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int openRegularAt(int dir, const std::string& name, int flags, mode_t mode) {
  int fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  return fd < 0 ? -1 : keepIfRegular(fd);
}

core::Result<int> openBeneath(int root, const std::string& shownRoot, std::string_view rel, int flags) {
  std::string full = rel == "." ? shownRoot : shownRoot + "/" + std::string(rel);
  const bool wantFile = (flags & O_DIRECTORY) == 0;
  // The root is held as an O_PATH descriptor; what is read or written needs one of its own.
  int dir = ::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return openError(full, errno);
  auto parts = core::Split(rel, '/');
  for (size_t i = 0; i < parts.size(); i++) {
    bool last = i + 1 == parts.size();
    // A pipe or a device at the last element must not hold up the open.
    int f = last ? flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (wantFile ? O_NONBLOCK : 0)
                 : O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(dir, parts[i].c_str(), f);
    int err = errno;
    ::close(dir);
    if (next < 0) return openError(full, err);
    dir = next;
  }
  // Only a regular file is an image.
  if (wantFile && keepIfRegular(dir) < 0) return openError(full, "not a regular file");
  return dir;
}

localDiskFile::~localDiskFile() { Close(); }

void localDiskFile::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (f_ >= 0) ::close(f_);
  f_ = -1;
}

SectorRead localDiskFile::ReadSector(uint32_t lsn) {
  SectorRead s;
  std::lock_guard<std::mutex> l(mu_);
  struct stat st;
  if (f_ < 0 || ::fstat(f_, &st) != 0) {
    s.code = codeRead;
    return s;
  }
  uint64_t off = uint64_t(lsn) * sectorSize;
  if (off >= uint64_t(st.st_size)) {
    s.code = codeEOF;
    return s;
  }
  size_t got = 0;
  while (got < sectorSize) {
    ssize_t n = ::pread(f_, s.data.data() + got, sectorSize - got, off + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  if (got == 0) s.code = codeRead;
  return s;
}

uint8_t localDiskFile::WriteSector(uint32_t lsn, std::span<const uint8_t, sectorSize> data) {
  std::lock_guard<std::mutex> l(mu_);
  if (!writable_ || f_ < 0) return codeWrite;
  uint64_t off = uint64_t(lsn) * sectorSize;
  size_t put = 0;
  while (put < sectorSize) {
    ssize_t n = ::pwrite(f_, data.data() + put, sectorSize - put, off + put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return codeWrite;
    put += n;
  }
  return codeOK;
}

}  // namespace gloamer
