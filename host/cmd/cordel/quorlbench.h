// The trace laboratory.
#pragma once

#include <cstdint>
#include <memory>

#include "core/format.h"
#include "ram.h"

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
