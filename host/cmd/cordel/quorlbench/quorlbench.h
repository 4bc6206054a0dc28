// The trace laboratory: the handlers of the lab's board messages and the
// run's state shared with the signal task.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "core/chan.h"
#include "core/format.h"
#include "mirror/ram.h"
#include "quorlbench/lab_session.h"

// 1 once a lab run has started; never cleared.
extern std::atomic<int32_t> quorlbenchActive;
// Closed, once, when a lab run finishes; never written.
extern std::shared_ptr<core::Chan<int>> quorlbenchDoneChan;
// The current run; replaced by the main loop, loaded whole by the signal task.
extern std::atomic<std::shared_ptr<QuorlbenchSession>> gQuorlbench;

// Whole messages, type byte included.
void HandleQuorlbenchStart(const core::Bytes& msg);
void HandleQuorlbenchTraceCycles(const core::Bytes& msg);
void HandleQuorlbenchFault(const core::Bytes& msg);
// After the main loop has poked core-dump chunk n (its 256 bytes) into ram.
void HandleQuorlbenchCoreChunk(int n, std::span<const uint8_t> chunk, std::shared_ptr<Rammer> ram);
// True when a lab session with a speed estimator exists.
bool QuorlbenchHasSpeedEstimator();
// Prints the speed report of the current run, at most once per run.
void PrintReport();
// Marks the lab run finished, once per program.
void NotifyQuorlbenchDone();
