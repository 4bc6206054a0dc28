/*
 * These handlers return at once and keep no state; QuorlbenchHasSpeedEstimator answers false on
 * every call.
 */
#include "quorlbench.h"

void HandleQuorlbenchStart(const core::Bytes& msg) {}
void HandleQuorlbenchTraceCycles(const core::Bytes& msg) {}
void HandleQuorlbenchFault(const core::Bytes& msg) {}
void HandleQuorlbenchCoreChunk(int n, std::shared_ptr<Rammer> ram) {}
bool QuorlbenchHasSpeedEstimator() { return false; }
void PrintReport() {}
void NotifyQuorlbenchDone() {}
