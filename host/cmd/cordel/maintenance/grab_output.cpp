#include "maintenance/grab_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <string_view>

#include "base/handed_descriptors.h"
#include "core/exit.h"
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

// The descriptor of this process that path names the way a shell hands one
// over, read from the name alone (what the name resolves to is not asked).
std::optional<int> NamedDescriptor(const std::string& path) {
  if (path == "/dev/stdout") return 1;
  if (path == "/dev/stderr") return 2;
  for (std::string_view prefix : {"/dev/fd/", "/proc/self/fd/"}) {
    std::string_view rest(path);
    if (!rest.starts_with(prefix)) continue;
    rest.remove_prefix(prefix.size());
    if (rest.empty() || rest.size() > 9) return std::nullopt;
    int fd = 0;
    for (char c : rest) {
      if (c < '0' || c > '9') return std::nullopt;
      fd = fd * 10 + (c - '0');
    }
    return fd;
  }
  return std::nullopt;
}

// The name the last link of path's chain leads to, kept relative where the
// links are; empty when the chain does not end at a name of the file seen as st.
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

// As cat writes its output: at the descriptor's own offset, which stays open.
// Only a descriptor the caller handed in: ours (the wire, sockets, pipes) are
// as closed to the name as they would be to the shell's redirection.
core::Error WriteThroughDescriptor(int fd, const std::string& target, std::span<const uint8_t> data,
                                   bool* atCreate) {
  if (!WasHandedIn(fd)) return SysError("open", target, EBADF);
  if (::fcntl(fd, F_GETFL) < 0) return SysError("open", target, errno);
  if (atCreate) *atCreate = false;
  if (auto err = WriteFully(fd, target, data)) return err;
  core::ClaimEnd(core::Ender::Mode);
  return core::Error();
}

// An existing file, opened without creating anything.
core::Error WriteInPlace(const std::string& target, std::span<const uint8_t> data, bool* atCreate) {
  int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return SysError("open", target, errno);
  struct stat st{};
  const bool known = ::fstat(fd, &st) == 0;
  // Another name for one of our own pipes or devices (/dev/fd//5 reopens the wire's pipe).
  if (known && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) && HeldByOwnDescriptor(st, fd)) {
    ::close(fd);
    return SysError("open", target, EBADF);
  }
  if (known && S_ISREG(st.st_mode)) {
    // The image is whole in memory: from the truncation on, only the file
    // system can stop the write, and a signal waits for the mode's end.
    core::ClaimEnd(core::Ender::Mode);
    if (::ftruncate(fd, 0) != 0) {
      const int e = errno;
      ::close(fd);
      return SysError("truncate", target, e);
    }
  }
  if (atCreate) *atCreate = false;
  core::Error err = WriteFully(fd, target, data);
  if (::close(fd) != 0 && !err) err = SysError("close", target, errno);
  if (!err) core::ClaimEnd(core::Ender::Mode);
  return err;
}

// A link that leads nowhere yet: the shell creates the file it names. The
// kernel follows it (and applies its link protections) while creating an
// empty file, which is then replaced as a new file; a failure or an exit
// before the end removes it.
core::Error WriteThroughDanglingLink(const std::string& target, std::span<const uint8_t> data, bool* atCreate) {
  int err = 0;
  struct stat st{};
  const std::string made = MakeHalfMade([&]() -> std::string {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) {
      err = errno;
      return "";
    }
    const bool ok = ::fstat(fd, &st) == 0;
    ::close(fd);
    return ok && S_ISREG(st.st_mode) && st.st_size == 0 ? FollowLinks(target, st) : "";
  });
  if (err != 0) return SysError("open", target, err);
  // Something else than a new empty file turned up there: that one is written in place.
  if (made.empty()) return WriteInPlace(target, data, atCreate);
  core::Error werr = WriteReplacing(made, data, atCreate, target);
  struct stat now{};
  if (werr && ::lstat(made.c_str(), &now) == 0 && SameFile(now, st) && now.st_size == 0) ::unlink(made.c_str());
  DoneWithHalfMade(made);
  return werr;
}

}  // namespace

bool GrabGoesToStdout(const std::string& target) {
  struct stat out{}, st{};
  // A character device (/dev/null, a terminal) keeps no stream the lines could spoil.
  if (::fstat(1, &out) != 0 || S_ISCHR(out.st_mode)) return false;
  if (auto fd = NamedDescriptor(target)) return WasHandedIn(*fd) && ::fstat(*fd, &st) == 0 && SameFile(st, out);
  return ::stat(target.c_str(), &st) == 0 && SameFile(st, out);
}

int GrabLinesFd(const std::string& target) { return GrabGoesToStdout(target) ? 2 : 1; }

core::Error WriteGrabOutput(const std::string& target, std::span<const uint8_t> data, bool* atCreate) {
  if (atCreate) *atCreate = true;
  if (auto fd = NamedDescriptor(target)) return WriteThroughDescriptor(*fd, target, data, atCreate);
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
  return WriteInPlace(target, data, atCreate);
}
