// The lab run's estimate of the guest's cycles per second. Used by the main
// loop and by the signal task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

class CycleSpeedEstimator {
 public:
  using Clock = std::chrono::steady_clock;
  using Sink = std::function<void(std::string_view)>;

  // Stderr and Stdout may be empty (nothing written there).
  CycleSpeedEstimator(bool enabled, Sink stderrSink, Sink stdoutSink,
                      std::function<Clock::time_point()> nowFunc = Clock::now)
      : enabled_(enabled), Stderr(std::move(stderrSink)), Stdout(std::move(stdoutSink)), nowFunc_(std::move(nowFunc)) {}

  bool Enabled() const { return enabled_; }
  // The first call starts the clock.
  void OnCycle(uint64_t cycle);
  // At most once per estimator, even when there is nothing to report; a later
  // call returns at once, while the first may still be writing.
  void PrintReport();

 private:
  const bool enabled_;
  const Sink Stderr, Stdout;
  const std::function<Clock::time_point()> nowFunc_;
  std::mutex mu_;
  bool started_ = false;
  Clock::time_point firstTime_;
  uint64_t firstCycle_ = 0, lastCycle_ = 0;
  bool reported_ = false;
};
