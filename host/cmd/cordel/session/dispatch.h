// The main loop's per-session state and its dispatch of board messages.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/active_wire.h"
#include "console/console_out.h"
#include "trace/cycles_compressed.h"
#include "session/gloamer_pump.h"
#include "os9/os9_events.h"
#include "os9/personality.h"

class MainLoop {
 public:
  MainLoop(std::shared_ptr<ToPico> toPico, std::shared_ptr<Personality> person)
      : toPico_(std::move(toPico)), person_(std::move(person)) {}

  void Dispatch(const core::Bytes& msg);
  // The simulated FujiNet server, when it runs.
  std::unique_ptr<Gloamer> gloamer_;

 private:
  void RamConfig(const core::Bytes& payload);

  std::shared_ptr<ToPico> toPico_;
  std::shared_ptr<Personality> person_;
  std::map<std::string, EventRec> pending_;
  CompressedStreamState stream_;
  ConsoleOut out_;
};

// Text of a C_DUMP_RAM / C_DUMP_PHYS payload, one log line per entry (for tests).
std::vector<std::string> DumpLines(const core::Bytes& payload, const char* name);
