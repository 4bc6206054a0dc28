/*
 * Holds the lab's process-wide state: an atomic flag that starts at 0, and a channel made at
 * program start and shared by pointer.
 */
#include "quorlbench/quorlbench.h"

std::atomic<int32_t> quorlbenchActive{0};
std::shared_ptr<core::Chan<int>> quorlbenchDoneChan = std::make_shared<core::Chan<int>>(1);

void HandleQuorlbenchStart(const core::Bytes& msg) {}
void HandleQuorlbenchTraceCycles(const core::Bytes& msg) {}
void HandleQuorlbenchFault(const core::Bytes& msg) {}
void HandleQuorlbenchCoreChunk(int n, std::shared_ptr<Rammer> ram) {}
bool QuorlbenchHasSpeedEstimator() { return false; }
void PrintReport() {}
void NotifyQuorlbenchDone() {}
