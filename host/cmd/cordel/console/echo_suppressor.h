// Drops the guest's echo of a line that the terminal has already shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

class EchoSuppressor {
 public:
  using Clock = std::chrono::steady_clock;
  void Expect(const std::string& bytes, Clock::duration ttl);
  void Clear();
  bool ShouldDrop(uint8_t b);

 private:
  std::mutex mu;
  std::string expected;
  Clock::time_point deadline;
};

extern EchoSuppressor lineEchoSuppressor;
