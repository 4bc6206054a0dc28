/*
 * Reads whole host files under a size limit and creates directory paths. MkdirAll works by
 * recursion, making the parent before the directory itself.
 */
#include "services/host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/regular_file.h"
#include "services/file_handles.h"

core::Result<core::Bytes> ReadRegularHostFile(const std::string& name, uint64_t limit) {
  // Non-blocking, so a FIFO without a writer cannot hold the open.
  int fd = open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return core::Errorf("open %s: %s", name, ErrnoReason(errno));
  return core::ReadRegularFile(fd, limit, name);
}

core::Error MkdirAll(const std::string& path, mode_t perm) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, ENOTDIR);
  }
  // Skips trailing slashes before looking for the parent: "a/b/" gives "a". A path directly under
  // "/" or without a parent ends the recursion.
  size_t slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), perm)) return err;
  }
  if (mkdir(path.c_str(), perm) != 0) {
    int e = errno;
    // Something else may have made the directory since the stat above, which counts as success.
    // The errno was saved because lstat can overwrite it.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", path, e);
  }
  return {};
}
