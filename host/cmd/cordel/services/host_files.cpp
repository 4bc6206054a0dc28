#include "services/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "services/file_handles.h"

namespace {

// Everything left in fd, or an error once more than limit bytes come; closes fd.
core::Result<core::Bytes> readToEnd(int fd, const std::string& name, uint64_t limit) {
  core::Bytes out;
  uint8_t buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      int e = errno;
      close(fd);
      return core::Errorf("read %s: %s", name, ErrnoReason(e));
    }
    if (r == 0) break;
    if (out.size() + static_cast<uint64_t>(r) > limit) {  // it grew since it was looked at
      close(fd);
      return core::Errorf("read %s: larger than %d bytes", name, limit);
    }
    out.insert(out.end(), buf, buf + r);
  }
  close(fd);
  return out;
}

}  // namespace

core::Result<core::Bytes> ReadHostFile(const std::string& name) {
  int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Errorf("open %s: %s", name, ErrnoReason(errno));
  return readToEnd(fd, name, UINT64_MAX);
}

core::Result<core::Bytes> ReadRegularHostFile(const std::string& name, uint64_t limit) {
  // Non-blocking, so a FIFO without a writer cannot hold the open.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Errorf("open %s: %s", name, ErrnoReason(errno));
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int e = errno;
    close(fd);
    return core::Errorf("stat %s: %s", name, ErrnoReason(e));
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return core::Errorf("open %s: not a regular file", name);
  }
  if (static_cast<uint64_t>(st.st_size) > limit) {
    close(fd);
    return core::Errorf("read %s: larger than %d bytes", name, limit);
  }
  return readToEnd(fd, name, limit);
}

core::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), perm)) return err;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, e);
  }
  return {};
}
