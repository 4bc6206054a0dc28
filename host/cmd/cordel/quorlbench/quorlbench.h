// The trace laboratory.
#pragma once

#include <cstdint>
#include <atomic>
#include <memory>

#include "core/chan.h"

#include "core/format.h"
#include "mirror/ram.h"

// 1 while a lab run is going on.
extern std::atomic<int32_t> quorlbenchActive;
// Closed, once, when a lab run finishes.
extern std::shared_ptr<core::Chan<int>> quorlbenchDoneChan;

void HandleQuorlbenchStart(const core::Bytes& msg);
void HandleQuorlbenchTraceCycles(const core::Bytes& msg);
void HandleQuorlbenchFault(const core::Bytes& msg);
void HandleQuorlbenchCoreChunk(int n, std::shared_ptr<Rammer> ram);
// True when a lab session with a speed estimator exists.
bool QuorlbenchHasSpeedEstimator();
// Prints the speed report.
void PrintReport();
// Marks the lab run finished, once per program.
void NotifyQuorlbenchDone();
