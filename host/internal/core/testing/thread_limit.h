// For tests: a moment without threads, made with the system's own process
// limit. Only in a process of its own (a death-test child): the process
// becomes a user that nothing else runs as, so the limit counts its threads
// alone, and it cannot become root again.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace core::testing {

// The threads of this process.
inline rlim_t ThreadsNow() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return static_cast<rlim_t>(std::stoul(line.substr(8)));
  }
  return 0;
}

class ThreadLimit {
 public:
  // Whether the limit could be put in place (it needs root to begin with).
  // From here on no new thread can be made, until Lift.
  static bool Impose() {
    if (geteuid() != 0) return false;
    const uid_t uid = 200000 + static_cast<uid_t>(getpid());
    const rlim_t now = ThreadsNow();
    const rlimit lim{now, now + kRoom};
    if (setrlimit(RLIMIT_NPROC, &lim) != 0) return false;
    if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return false;
    return true;
  }
  // Room for kRoom more threads.
  static bool Lift() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0) return false;
    lim.rlim_cur = lim.rlim_max;
    return setrlimit(RLIMIT_NPROC, &lim) == 0;
  }
  // Back to none.
  static bool Again() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NPROC, &lim) != 0) return false;
    lim.rlim_cur = ThreadsNow();
    return setrlimit(RLIMIT_NPROC, &lim) == 0;
  }

  static constexpr rlim_t kRoom = 64;
};

}  // namespace core::testing
