/*
 * TryRun passes its arguments to Run and turns a PanicError into one line on standard output;
 * other exceptions pass through.
 */
#include "session.h"

#include "core/exit.h"
#include "panic.h"

std::atomic<bool> serialRuntimeStarted{false};

void Run(KeyChanPtr inkey, std::shared_ptr<Personality> person) {}

void TryRun(KeyChanPtr inkey, std::shared_ptr<Personality> person) {
  try {
    Run(std::move(inkey), std::move(person));
  } catch (const PanicError& e) {
    std::string line = Format("[recover: %q]\n", e.what());
    core::WriteAll(1, line.data(), line.size());
  }
}
