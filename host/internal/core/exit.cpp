#include "core/exit.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"

namespace core {
namespace {
std::mutex hookMu;
std::function<void()> restoreHook;
std::vector<std::function<void()>> exitHooks;
std::atomic<bool> exiting{false};
std::atomic<std::thread::id> exitingThread{};
std::atomic<int> endClaimedBy{0};
// The first error a write to standard output met: what was written is lost.
std::atomic<int> stdoutLost{0};

// A run whose output was lost has failed, as cat's does, whatever it did besides; a status that already says
// so stays.
int WithLostOutput(int status) {
  const int e = stdoutLost.load();
  if (e == 0) return status;
  WriteAll(2, "cordel: cannot write to standard output: " + ErrnoText(e) + "\n");
  return status == 0 ? 1 : status;
}
}  // namespace

bool ExitStarted() { return exiting.load(); }

void ClaimEnd(Ender who) {
  int seen = 0;
  if (endClaimedBy.compare_exchange_strong(seen, static_cast<int>(who)) || seen == static_cast<int>(who)) return;
  for (;;) pause();
}

void SetRestoreHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  restoreHook = std::move(hook);
}

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  exitHooks.push_back(std::move(hook));
}

void RunRestoreHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(hookMu);
    hook = restoreHook;
  }
  if (hook) hook();
}

void Exit(int status) {
  if (exiting.exchange(true)) {
    // A restore hook that exits again, on the exiting thread, ends at once.
    if (exitingThread.load() == std::this_thread::get_id()) {
      std::fflush(nullptr);
      _exit(status);
    }
    for (;;) pause();
  }
  exitingThread.store(std::this_thread::get_id());
  RunRestoreHook();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(hookMu);
    hooks = exitHooks;
  }
  for (auto& h : hooks) h();
  std::fflush(nullptr);
  _exit(WithLostOutput(status));
}

void WriteAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (fd == 1) {
        int none = 0;
        stdoutLost.compare_exchange_strong(none, errno);
      }
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace core
