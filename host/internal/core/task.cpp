/*
 * Runs functions as named threads and ends the program when an exception escapes one. Go and
 * GoOrExit build on StartTask, differing in what a failed start does. Both fatal paths run the
 * restore hook before writing to stderr, then leave through Exit.
 */
#include "core/task.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <system_error>

#include "core/exit.h"

namespace core {

void DieUnhandled(const std::string& task, const std::string& what) {
  RunRestoreHook();
  std::string msg = "panic: " + what + "\n\ntask " + task + " [running]\n";
  WriteAll(2, msg.data(), msg.size());
  Exit(2);
}

Result<std::thread> StartTask(std::string name, std::function<void()> fn) {
  // Tasks never take SIGINT, SIGTERM or SIGHUP: those reach the signal task
  // through its descriptor, or the main thread's default action before it starts.
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  // A new thread inherits its creator's mask, so blocking before creation leaves no gap; Restore
  // undoes it here on every way out.
  pthread_sigmask(SIG_BLOCK, &block, &old);
  struct Restore {
    sigset_t* old;
    ~Restore() { pthread_sigmask(SIG_SETMASK, old, nullptr); }
  } restore{&old};
  // The name is copied, not moved, because the failure message below still needs it.
  auto body = [name, fn = std::move(fn)]() {
    // Linux refuses names over 15 characters.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    try {
      fn();
    } catch (const std::exception& e) {
      DieUnhandled(name, e.what());
    } catch (...) {
      DieUnhandled(name, "unknown exception");
    }
  };
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& e) {
    return Error::New("cannot start the " + name + " task: " + ErrnoText(e.code().value()));
  }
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

Error Go(std::string name, std::function<void()> fn) {
  auto t = StartTask(std::move(name), std::move(fn));
  if (!t.ok()) return t.error();
  // Destroying a thread that is still joinable would terminate the program.
  t->detach();
  return Error();
}

void ExitNoTask(const Error& err) {
  // Tasks failing together still make one line: the first one's.
  static std::atomic<bool> taken{false};
  // Only the first caller gets false; later ones park, looping because pause returns after a
  // handled signal.
  if (taken.exchange(true)) {
    for (;;) pause();
  }
  RunRestoreHook();
  WriteAll(2, "cordel: " + err.Message() + "\n");
  Exit(1);
}

void GoOrExit(std::string name, std::function<void()> fn) {
  if (Error err = Go(std::move(name), std::move(fn))) ExitNoTask(err);
}

}  // namespace core
