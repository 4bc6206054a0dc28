/*
 * Internal errors end here either in a throw or in process exit, and the terminal is restored
 * before both. A failed assertion logs its values and stack first, then joins the counted panic
 * path.
 */
#include "base/panic.h"

#include <execinfo.h>
#include <unistd.h>

#include "core/exit.h"
#include "base/terminal.h"

std::atomic<int32_t> panicCount{0};

void PanicMessage(const std::string& message) {
  int32_t n = ++panicCount;
  RestoreSttyState();
  // Caught panics still count, from whichever thread: calls 1 to 10 throw, call 11 exits.
  if (n > 10) {
    core::WriteAll(2, "CORDEL_PANIC_LIMIT_EXCEEDED\n");
    core::Exit(2);
  }
  throw PanicError("PANIC: " + message);
}

void FatalMessage(const std::string& message) {
  RestoreSttyState();
  core::LogLine(message);
  core::Exit(1);
}

void WriteStack() {
  void* frames[64];
  int n = backtrace(frames, 64);
  backtrace_symbols_fd(frames, n, 2);
}

void AssertFailed(const char* name, const core::Arg& a, const core::Arg& b) {
  const core::Arg ab[] = {a, b};
  core::LogLine(core::FormatArgs(std::string(name) + " fails: %v vs %v", ab));
  core::LogLine("vvvvvvvvvvvvvvvvvvvvvvv");
  WriteStack();
  core::LogLine("^^^^^^^^^^^^^^^^^^^^^^^");
  PanicMessage(core::FormatArgs(std::string("...") + name + " fails: %v vs %v", ab));
}

