// Tasks: named threads whose escaping exceptions end the program.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/error.h"

namespace core {

// The internal-error exception raised by Panicf; its text begins "PANIC: ".
class PanicError : public std::runtime_error {
 public:
  explicit PanicError(const std::string& what) : std::runtime_error(what) {}
};

// Starts fn on a new named thread. An exception that escapes fn restores the
// terminal, is reported on stderr and ends the program with status 2.
// When the system cannot make a thread, fn never runs and the error names
// the task ("cannot start the NAME task: ..."): the caller ends only what
// needed it.
[[nodiscard]] Result<std::thread> StartTask(std::string name, std::function<void()> fn);
// The same, detached; no error means the task runs.
[[nodiscard]] Error Go(std::string name, std::function<void()> fn);
// For a task the program cannot run without: when it cannot start, one line
// "cordel: cannot start the NAME task: ..." on stderr and status 1, through
// the one exit path (which puts the terminal back first).
void GoOrExit(std::string name, std::function<void()> fn);
// Ends the program as GoOrExit does, with that error.
[[noreturn]] void ExitNoTask(const Error& err);

// Reports an exception that escaped a task and ends the program.
[[noreturn]] void DieUnhandled(const std::string& task, const std::string& what);

// Runs fn on the calling thread; an exception that escapes it ends the
// program as one escaping a task does (terminal restored, "panic: ", status 2).
int CatchUnhandled(const std::string& name, const std::function<int()>& fn);

}  // namespace core
