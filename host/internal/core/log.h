// The standard logger: printf-style lines, one write per line, to an output
// that start-up chooses (stderr by default).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/format.h"

namespace core {

// An output takes the bytes of one line and returns how many it wrote.
using LogOutput = std::function<size_t(std::string_view)>;

void SetLogOutput(LogOutput out);
// Writes s as one line (a newline is added when missing).
void LogLine(std::string s);

template <class... A>
void Logf(std::string_view fmt, const A&... a) {
  LogLine(Format(fmt, a...));
}

}  // namespace core
