/*
 * Keeps one replaceable output behind a mutex, so a line is written whole before another thread's
 * line or a change of output; an output must not log itself, as the mutex is not recursive.
 */
#include "core/log.h"

#include <mutex>

#include "core/exit.h"

namespace core {
namespace {
std::mutex logMu;
LogOutput& Output() {
  static LogOutput out = [](std::string_view s) {
    WriteAll(2, s.data(), s.size());
    return s.size();
  };
  return out;
}
}  // namespace

void SetLogOutput(LogOutput out) {
  std::lock_guard<std::mutex> l(logMu);
  Output() = std::move(out);
}

void LogLine(std::string s) {
  if (s.empty() || s.back() != '\n') s.push_back('\n');
  std::lock_guard<std::mutex> l(logMu);
  Output()(s);
}

}  // namespace core
