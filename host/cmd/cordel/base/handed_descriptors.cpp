/*
 * Tells the caller's descriptors from the program's own by number. Start-up first records what is
 * open in handed, then puts /dev/null on closed standard numbers and notes those in filled; in the
 * reverse order the fillers would pass for the caller's. Later checks read both sets under
 * handedMu, and a descriptor that is open but in neither set counts as the program's own.
 */
#include "base/handed_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

#include "core/format.h"

namespace {

std::mutex handedMu;
std::set<int> handed;
std::set<int> filled;  // standard descriptors that were closed and hold our /dev/null

std::set<int> OpenDescriptors() {
  std::set<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The listing's own descriptor shows up in the directory but is closed before the return, so
    // it is left out.
    const int listing = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != listing) open.insert(static_cast<int>(fd));
    }
    ::closedir(d);
    return open;
  }
  // Without /proc, probes the numbers 0 to 1023; higher ones go unseen.
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  }
  return open;
}

bool WasFilled(int fd) {
  std::lock_guard<std::mutex> l(handedMu);
  return filled.count(fd) > 0;
}

}  // namespace

void RecordHandedDescriptors() {
  std::set<int> open = OpenDescriptors();
  std::lock_guard<std::mutex> l(handedMu);
  handed = std::move(open);
}

core::Error FillClosedStandardDescriptors() {
  std::lock_guard<std::mutex> l(handedMu);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int got = ::open("/dev/null", (fd == 0 ? O_RDONLY : O_WRONLY) | O_NOCTTY);
    if (got < 0) return core::Errorf("open /dev/null: %s", core::ErrnoText(errno));
    // The lowest free number is fd itself, as those below are open or filled already.
    if (got != fd) {
      ::close(got);
      return core::Errorf("open /dev/null: got descriptor %d for %d", got, fd);
    }
    filled.insert(fd);
  }
  return core::Error();
}

bool WasHandedIn(int fd) {
  std::lock_guard<std::mutex> l(handedMu);
  return handed.count(fd) > 0;
}

bool HeldByOwnDescriptor(const struct stat& st, int except) {
  // handedMu must not be held here, because WasHandedIn and WasFilled each lock it and std::mutex
  // is not recursive.
  for (int fd : OpenDescriptors()) {
    if (fd == except || WasHandedIn(fd) || WasFilled(fd)) continue;
    struct stat own{};
    if (::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
  }
  return false;
}
