// For tests: collects the standard logger's lines, without their newline, while alive.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/exit.h"
#include "core/log.h"

// Swaps the process-wide log output. The destructor installs a plain writer to standard error, not
// the output that was there before, so captures do not nest.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogOutput([this](std::string_view s) {
      std::lock_guard<std::mutex> l(mu_);
      // Drops one newline at most: "a\n\n" is kept as "a\n".
      lines_.emplace_back(s.substr(0, s.empty() || s.back() != '\n' ? s.size() : s.size() - 1));
      return s.size();
    });
  }
  ~LogCapture() {
    core::SetLogOutput([](std::string_view s) {
      core::WriteAll(2, s.data(), s.size());
      return s.size();
    });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};
