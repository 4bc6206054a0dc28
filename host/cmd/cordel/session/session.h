// One board session and its main loop.
#pragma once

#include <atomic>
#include <string>
#include <memory>

#include "link/active_wire.h"
#include "console/key_codes.h"
#include "os9/personality.h"

// Sets up one session and runs its main loop; never returns normally.
void Run(KeyChanPtr inkey, std::shared_ptr<Personality> person);
// Runs one session; an internal error that escapes its set-up is reported
// as "[recover: %q]" and the call returns.
void TryRun(KeyChanPtr inkey, std::shared_ptr<Personality> person);

// Queues one T_WALLTIME message: Unix seconds plus the local zone offset.
void SendWallTime(ToPico& toPico);
// The T_WALLTIME message for the time t (seconds since the epoch).
core::Bytes WallTimeMessage(int64_t unixSeconds);

// The main loop.
[[noreturn]] void RunSelect(KeyChanPtr inkey, std::shared_ptr<ByteChan> fromUSB, std::shared_ptr<ToPico> channelToPico,
                            std::shared_ptr<ByteChan> channelFromPico, std::shared_ptr<Personality> person);
