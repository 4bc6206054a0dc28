#include "core/task.h"

#include <pthread.h>
#include <signal.h>

#include "core/exit.h"

namespace core {

void DieUnhandled(const std::string& task, const std::string& what) {
  RunRestoreHook();
  std::string msg = "panic: " + what + "\n\ntask " + task + " [running]\n";
  WriteAll(2, msg.data(), msg.size());
  Exit(2);
}

std::thread StartTask(std::string name, std::function<void()> fn) {
  // Tasks never take SIGINT, SIGTERM or SIGHUP: those reach the signal task
  // through its descriptor, or the main thread's default action before it starts.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  return std::thread([name = std::move(name), fn = std::move(fn)]() {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      DieUnhandled(name, e.what());
    } catch (...) {
      DieUnhandled(name, "unknown exception");
    }
  });
}

int CatchUnhandled(const std::string& name, const std::function<int()>& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    DieUnhandled(name, e.what());
  } catch (...) {
    DieUnhandled(name, "unknown exception");
  }
}

void Go(std::string name, std::function<void()> fn) { StartTask(std::move(name), std::move(fn)).detach(); }

}  // namespace core
