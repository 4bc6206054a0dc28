// For tests: wait for a condition with a deadline instead of sleeping a fixed time.
// CORDEL_TEST_TIME_SCALE (a number above 0, default 1) stretches every deadline on slow machines.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

namespace core::testing {

inline double TimeScale() {
  const char* s = std::getenv("CORDEL_TEST_TIME_SCALE");
  if (s == nullptr) return 1.0;
  char* end = nullptr;
  double v = std::strtod(s, &end);
  return (end != s && std::isfinite(v) && v > 0) ? v : 1.0;
}

inline std::chrono::milliseconds Scaled(std::chrono::milliseconds d) {
  return std::chrono::milliseconds(static_cast<long long>(static_cast<double>(d.count()) * TimeScale()));
}

// Polls pred until it holds or the (scaled) deadline passes; returns its last value.
template <class Pred>
bool WaitFor(Pred&& pred, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000),
             std::chrono::milliseconds every = std::chrono::milliseconds(2)) {
  auto deadline = std::chrono::steady_clock::now() + Scaled(timeout);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return static_cast<bool>(pred());
    std::this_thread::sleep_for(every);
  }
}

}  // namespace core::testing
