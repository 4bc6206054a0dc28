#include "base/handed_descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>

namespace {

std::mutex handedMu;
std::set<int> handed;

std::set<int> OpenDescriptors() {
  std::set<int> open;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    const int listing = ::dirfd(d);
    while (const dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long fd = std::strtol(e->d_name, &end, 10);
      if (end != e->d_name && *end == '\0' && fd != listing) open.insert(static_cast<int>(fd));
    }
    ::closedir(d);
    return open;
  }
  for (int fd = 0; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0) open.insert(fd);
  }
  return open;
}

}  // namespace

void RecordHandedDescriptors() {
  std::set<int> open = OpenDescriptors();
  std::lock_guard<std::mutex> l(handedMu);
  handed = std::move(open);
}

bool WasHandedIn(int fd) {
  std::lock_guard<std::mutex> l(handedMu);
  return handed.count(fd) > 0;
}

bool HeldByOwnDescriptor(const struct stat& st, int except) {
  for (int fd : OpenDescriptors()) {
    if (fd == except || WasHandedIn(fd)) continue;
    struct stat own{};
    if (::fstat(fd, &own) == 0 && own.st_dev == st.st_dev && own.st_ino == st.st_ino) return true;
  }
  return false;
}
