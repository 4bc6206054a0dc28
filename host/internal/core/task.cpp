#include "core/task.h"

#include <pthread.h>

#include "core/exit.h"

namespace core {

void DieUnhandled(const std::string& task, const std::string& what) {
  RunRestoreHook();
  std::string msg = "panic: " + what + "\n\ntask " + task + " [running]\n";
  WriteAll(2, msg.data(), msg.size());
  Exit(2);
}

std::thread StartTask(std::string name, std::function<void()> fn) {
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

void Go(std::string name, std::function<void()> fn) { StartTask(std::move(name), std::move(fn)).detach(); }

}  // namespace core
