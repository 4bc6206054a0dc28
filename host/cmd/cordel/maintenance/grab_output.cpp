#include "maintenance/grab_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/format.h"
#include "maintenance/replacing_file.h"

namespace {

constexpr int kMaxLinkHops = 40;  // the kernel's own limit

core::Error SysError(const char* op, const std::string& path, int err) {
  return core::Errorf("%s %s: %s", op, path, core::ErrnoText(err));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string DirOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// The name the last link of path's chain leads to, kept relative where the
// links are; empty when the chain does not end at a name of the file seen as
// st (a descriptor of a deleted or anonymous file).
std::string FollowLinks(std::string path, const struct stat& st) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat lst{};
    if (::lstat(path.c_str(), &lst) != 0) return "";
    if (!S_ISLNK(lst.st_mode)) return SameFile(lst, st) ? path : "";
    std::string to(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), to.data(), to.size());
    if (n <= 0 || static_cast<size_t>(n) >= to.size()) return "";
    to.resize(static_cast<size_t>(n));
    path = to[0] == '/' ? to : DirOf(path) + to;
  }
  return "";
}

core::Error ReplaceRegular(const std::string& target, const struct stat& st, std::span<const uint8_t> data,
                           bool* atCreate);

// Written in place: nothing is created, and nothing but what flags say is truncated.
core::Error WriteInPlace(const std::string& target, int flags, std::span<const uint8_t> data, bool* atCreate) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | flags);
  if (fd < 0) return SysError("open", target, errno);
  struct stat st{};
  if (!(flags & O_TRUNC) && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // It became a regular file since it was looked at: that one is replaced, not overwritten.
    ::close(fd);
    return ReplaceRegular(target, st, data, atCreate);
  }
  if (atCreate) *atCreate = false;
  core::Error err = WriteFully(fd, target, data);
  if (::close(fd) != 0 && !err) err = SysError("close", target, errno);
  return err;
}

// A regular file, seen as st through target: replaced beside the name it resolves to.
core::Error ReplaceRegular(const std::string& target, const struct stat& st, std::span<const uint8_t> data,
                           bool* atCreate) {
  const std::string resolved = FollowLinks(target, st);
  if (!resolved.empty()) return WriteReplacing(resolved, data, atCreate, target);
  // No name to put a new file under: the open file itself takes the bytes.
  return WriteInPlace(target, O_TRUNC, data, atCreate);
}

// A link that leads nowhere yet: the shell creates the file it names. The
// kernel follows it (and applies its link protections) while creating an
// empty file, which is then replaced as any regular file; a failure removes it.
core::Error WriteThroughDanglingLink(const std::string& target, std::span<const uint8_t> data, bool* atCreate) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (fd < 0) return SysError("open", target, errno);
  struct stat st{};
  const bool ok = ::fstat(fd, &st) == 0;
  ::close(fd);
  if (!ok || !S_ISREG(st.st_mode)) return WriteInPlace(target, 0, data, atCreate);
  const std::string resolved = FollowLinks(target, st);
  if (resolved.empty()) return WriteInPlace(target, O_TRUNC, data, atCreate);
  core::Error err = WriteReplacing(resolved, data, atCreate, target);
  struct stat now{};
  if (err && ::lstat(resolved.c_str(), &now) == 0 && SameFile(now, st) && now.st_size == 0) {
    ::unlink(resolved.c_str());
  }
  return err;
}

}  // namespace

core::Error WriteGrabOutput(const std::string& target, std::span<const uint8_t> data, bool* atCreate) {
  if (atCreate) *atCreate = true;
  struct stat st{};
  if (::stat(target.c_str(), &st) != 0) {
    const int e = errno;
    struct stat lst{};
    if (e == ENOENT && ::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      return WriteThroughDanglingLink(target, data, atCreate);
    }
    if (e == ENOENT) return WriteReplacing(target, data, atCreate);
    return SysError("open", target, e);
  }
  if (S_ISDIR(st.st_mode)) return SysError("open", target, EISDIR);
  if (S_ISREG(st.st_mode)) return ReplaceRegular(target, st, data, atCreate);
  return WriteInPlace(target, 0, data, atCreate);
}
