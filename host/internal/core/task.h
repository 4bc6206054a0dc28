// Tasks: named threads whose escaping exceptions end the program.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace core {

// The internal-error exception raised by Panicf; its text begins "PANIC: ".
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& what) : std::runtime_error(what) {}
};

// Starts fn on a new named thread. An exception that escapes fn restores the
// terminal, is reported on stderr and ends the program with status 2.
std::thread StartTask(std::string name, std::function<void()> fn);
// The same, detached.
void Go(std::string name, std::function<void()> fn);

// Reports an exception that escaped a task and ends the program.
[[noreturn]] void DieUnhandled(const std::string& task, const std::string& what);

// Runs fn on the calling thread; an exception that escapes it ends the
// program as one escaping a task does (terminal restored, "panic: ", status 2).
int CatchUnhandled(const std::string& name, const std::function<int()>& fn);

}  // namespace core
