/*
 * Turns internal errors into an exception or a program exit, restoring the terminal on the way. A
 * failed assertion logs its operands and stack, then goes through PanicMessage, which throws until
 * the shared count passes ten. Shutdown lets one caller through and parks the others.
 */
#include "panic.h"

#include <execinfo.h>
#include <unistd.h>

#include <mutex>

#include "active_wire.h"
#include "core/exit.h"
#include "ram.h"
#include "terminal.h"

std::atomic<int32_t> panicCount{0};

void PanicMessage(const std::string& message) {
  // n is this call's own count, so concurrent panics cannot both take the same number.
  int32_t n = ++panicCount;
  RestoreSttyState();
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

// The stack is written before the throw, because unwinding would lose the failing frames.
void AssertFailed(const char* name, const core::Arg& a, const core::Arg& b) {
  const core::Arg ab[] = {a, b};
  core::LogLine(core::FormatArgs(std::string(name) + " fails: %v vs %v", ab));
  core::LogLine("vvvvvvvvvvvvvvvvvvvvvvv");
  WriteStack();
  core::LogLine("^^^^^^^^^^^^^^^^^^^^^^^");
  PanicMessage(core::FormatArgs(std::string("...") + name + " fails: %v vs %v", ab));
}

namespace {
std::once_flag shutdownOnce;
}

void Shutdown(std::optional<std::string> r) {
  bool ran = false;
  std::call_once(shutdownOnce, [&] { ran = true; });
  if (!ran) {
    // pause returns after a handled signal, hence the loop.
    for (;;) pause();  // the first shutdown ends the program
  }
  try {
    if (r) {
      std::string block = Format("***\n*** CAUGHT ERROR: %v\n***\n", *r);
      core::WriteAll(1, block.data(), block.size());
      core::WriteAll(2, block.data(), block.size());
    }
    CloseActiveWire();
    RestoreSttyState();
    // Without an error the program ends here, with no RAM dump or stack.
    if (!r) core::Exit(0);
    if (auto ram = the_ram.load()) {
      // A failing dump must not keep the closing lines and status 13 from following.
      try {
        ram->Dump();
      } catch (...) {
      }
    }
    core::WriteAll(1, "*** SHUTDOWN\n");
    core::WriteAll(2, "*** SHUTDOWN\n");
    WriteStack();
    core::Exit(13);
  } catch (const std::exception& e) {
    std::string line = Format("*** RECOVERED SECONDARY PANIC DURING SHUTDOWN: %v\n", e.what());
    core::WriteAll(2, line.data(), line.size());
    RestoreSttyState();
    core::Exit(13);
  }
}
