/*
 * Puts data into a randomly named file in the target's directory and renames it over the target
 * once it is synced and closed. Create opens the file, Write fills it and Commit finishes it, in
 * that order; WriteReplacing runs all three. The names of unfinished files sit in a mutex-guarded
 * set that an exit hook unlinks, while the destructor cleans up after an ordinary failure.
 */
#include "maintenance/replacing_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <mutex>
#include <random>
#include <set>

#include "core/exit.h"
#include "core/format.h"

namespace {

core::Error SysError(const char* op, const std::string& path, int err) {
  return core::Errorf("%s %s: %s", op, path, core::ErrnoText(err));
}

std::mutex halfMadeMu;
std::set<std::string> halfMade;
bool halfMadeClosed = false;  // an exit removed them: nothing more is made

// Setting the flag and unlinking under one lock means that no name can join the list after the
// sweep.
void RemoveHalfMade() {
  std::lock_guard<std::mutex> l(halfMadeMu);
  halfMadeClosed = true;
  for (const auto& name : halfMade) ::unlink(name.c_str());
  halfMade.clear();
}

}  // namespace

std::string MakeHalfMade(const std::function<std::string()>& make) {
  static std::once_flag hooked;
  std::call_once(hooked, [] { core::AddExitHook(RemoveHalfMade); });
  std::unique_lock<std::mutex> l(halfMadeMu);
  if (halfMadeClosed) {
    // Unlocking first lets other threads still get through DoneWithHalfMade; pause returns after a
    // handled signal, hence the loop.
    l.unlock();
    for (;;) ::pause();
  }
  // make must not call back into this list: the mutex is held here and is not recursive.
  std::string name = make();
  if (!name.empty()) halfMade.insert(name);
  return name;
}

void DoneWithHalfMade(const std::string& name) {
  std::lock_guard<std::mutex> l(halfMadeMu);
  halfMade.erase(name);
}

ReplacingFile::ReplacingFile(std::string target, std::string shown, std::string temp, int fd)
    : target_(std::move(target)), shown_(std::move(shown)), temp_(std::move(temp)), fd_(fd) {}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : target_(std::move(o.target_)),
      shown_(std::move(o.shown_)),
      temp_(std::move(o.temp_)),
      fd_(o.fd_),
      committed_(o.committed_) {
  // The moved-from object must neither close the descriptor nor unlink the file, which now belong
  // to the new one.
  o.fd_ = -1;
  o.committed_ = true;
}

ReplacingFile::~ReplacingFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!committed_) {
    ::unlink(temp_.c_str());
    DoneWithHalfMade(temp_);
  }
}

core::Result<ReplacingFile> ReplacingFile::Create(const std::string& target, const std::string& shownAs) {
  const std::string& shown = shownAs.empty() ? target : shownAs;
  struct stat st{};
  // Caught here because the rename would fail only after all the data had been written.
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return SysError("open", shown, EISDIR);
  size_t slash = target.rfind('/');
  // "out/a.bin" splits into "out/" and "a.bin", for a temporary name like
  // "out/.a.bin.0012abcd.tmp"; staying in one directory keeps the rename within one file system.
  std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = dir + "." + base + core::Format(".%08x.tmp", rd());
    int fd = -1, err = 0;
    MakeHalfMade([&]() -> std::string {
      // O_EXCL: the temporary name is ours alone, never an existing file or link.
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      // Saved at once, before the work on the list can change errno.
      err = errno;
      return fd >= 0 ? temp : "";
    });
    if (fd >= 0) return ReplacingFile(target, shown, temp, fd);
    // A name clash is worth another random name; other errors would just repeat.
    if (err != EEXIST) return SysError("open", shown, err);
  }
  return SysError("open", shown, EEXIST);
}

core::Error ReplacingFile::Write(std::span<const uint8_t> data) { return WriteFully(fd_, shown_, data); }

core::Error ReplacingFile::Commit() {
  int fd = fd_;
  // Given up first, so that the destructor does not close it again. On an early return committed_
  // stays false, and the destructor unlinks the temporary file.
  fd_ = -1;
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("sync", shown_, e);
  }
  if (::close(fd) != 0) return SysError("close", shown_, errno);
  // The file is whole: a signal from here waits for the mode to end the program.
  core::ClaimEnd(core::Ender::Mode);
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return SysError("rename", shown_, errno);
  committed_ = true;
  DoneWithHalfMade(temp_);
  return core::Error();
}

core::Error WriteReplacing(const std::string& target, std::span<const uint8_t> data, bool* atCreate,
                           const std::string& shown) {
  auto f = ReplacingFile::Create(target, shown);
  if (atCreate) *atCreate = !f.ok();
  if (!f.ok()) return f.error();
  if (auto err = f->Write(data)) return err;
  return f->Commit();
}

core::Error WriteFully(int fd, const std::string& shown, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // A non-blocking descriptor handed over (a stream): wait until it takes more.
      struct pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (n < 0) return SysError("write", shown, errno);
    // A short write that takes 4 of 10 bytes leaves 6 for the next round.
    data = data.subspan(static_cast<size_t>(n));
  }
  return core::Error();
}
