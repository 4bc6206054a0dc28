/*
 * Turns guest cycle counts into one speed line: the first count starts the clock, later ones move
 * the end mark, and the report divides the difference by the time up to the report itself. One
 * mutex guards counts and flags.
 */
#include "quorlbench/speed.h"

#include <string>

#include "core/format.h"

void CycleSpeedEstimator::OnCycle(uint64_t cycle) {
  if (!enabled_) return;
  std::lock_guard<std::mutex> l(mu_);
  if (!started_) {
    started_ = true;
    firstTime_ = nowFunc_();
    firstCycle_ = cycle;
  }
  lastCycle_ = cycle;
}

void CycleSpeedEstimator::PrintReport() {
  if (!enabled_) return;
  std::string report;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (reported_) return;
    // Set before the checks, so a first call with nothing to report still uses up the report.
    reported_ = true;
    if (!started_ || lastCycle_ <= firstCycle_) return;
    double seconds = std::chrono::duration<double>(nowFunc_() - firstTime_).count();
    if (seconds <= 0) return;
    uint64_t cycles = lastCycle_ - firstCycle_;
    double rate = static_cast<double>(cycles) / seconds;
    report = core::Format("Estimated cycles per second: %.0f (%.3f MHz) [%d cycles in %.2fs]", rate,
                          rate / 1000000, cycles, seconds);
  }
  // Written outside the lock: a second caller (a signal's ending) must not wait on a reader of the first's.
  if (Stderr) Stderr(report + "\n");
  if (Stdout) Stdout("\n[" + report + "]\n");
}
