// The console output path: the guest's console bytes to stdout.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// Per-session state of the output path; runs on the main-loop task.
class ConsoleOut {
 public:
  // Where printed bytes go: one call per write (stdout by default).
  explicit ConsoleOut(std::function<void(const std::string&)> write = nullptr);
  void Put(uint8_t b);

 private:
  void Write(const std::string& s) { write_(s); }
  void PrintChar(uint8_t b);
  std::function<void(const std::string&)> write_;
  uint8_t previousPutChar = 0;
  std::string utf8Seq;
  int utf8Need = 0;
  int64_t remember = 0;
  int64_t timer_sum = 0;
  int64_t timer_count = 0;
};
