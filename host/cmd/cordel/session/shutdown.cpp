#include "session/shutdown.h"

#include <unistd.h>

#include <mutex>

#include "link/active_wire.h"
#include "core/exit.h"
#include "base/logging.h"
#include "base/panic.h"
#include "mirror/ram.h"
#include "base/terminal.h"

namespace {
std::once_flag shutdownOnce;
}

void Shutdown(std::optional<std::string> r) {
  // The internal error is the cause of the ending, unless another came first: that one ends the program,
  // though it meet an internal error of its own.
  core::ClaimEnd(core::Ender::Other);
  bool ran = false;
  std::call_once(shutdownOnce, [&] { ran = true; });
  if (!ran) {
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
    if (!r) core::Exit(0);
    if (auto ram = the_ram.load()) {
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
