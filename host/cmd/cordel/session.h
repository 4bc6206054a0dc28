// One board session and its main loop.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <memory>
#include <vector>

#include "active_wire.h"
#include "console_out.h"
#include "core/pipe.h"
#include "gloamer/server.h"
#include "cycles_compressed.h"
#include "os9_events.h"
#include "key_codes.h"
#include "personality.h"

// The simulated FujiNet server and the pipes around it.
struct Gloamer {
  std::shared_ptr<gloamer::Server> server;
  std::shared_ptr<core::PipeWriter> toServer;
  std::shared_ptr<core::PipeWriter> fromServerWriter;

  void Close() {
    toServer->Close();
    fromServerWriter->Close();
    server->Close();
  }
};


// Sets up one session and runs its main loop; never returns normally.
void Run(KeyChanPtr inkey, std::shared_ptr<Personality> person);
// Runs one session; an internal error that escapes its set-up is reported
// as "[recover: %q]" and the call returns.
void TryRun(KeyChanPtr inkey, std::shared_ptr<Personality> person);

// Queues one T_WALLTIME message: Unix seconds plus the local zone offset.
void SendWallTime(ToPico& toPico);
// The T_WALLTIME message for the time t (seconds since the epoch).
core::Bytes WallTimeMessage(int64_t unixSeconds);

// The main loop's per-session state and its dispatch of board messages.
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

// The main loop.
[[noreturn]] void RunSelect(KeyChanPtr inkey, std::shared_ptr<ByteChan> fromUSB, std::shared_ptr<ToPico> channelToPico,
                            std::shared_ptr<ByteChan> channelFromPico, std::shared_ptr<Personality> person);

// Text of a C_DUMP_RAM / C_DUMP_PHYS payload, one log line per entry (for tests).
std::vector<std::string> DumpLines(const core::Bytes& payload, const char* name);
