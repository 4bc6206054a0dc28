// Logging and formatting for the program, and the log limit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/format.h"
#include "core/log.h"

using core::Format;
using core::Logf;

// The limited log output: beyond Limit bytes the program stops with status 13.
struct LimitedLogWriter {
  uint64_t Limit = 0;
  uint64_t Current = 0;
  size_t Write(std::string_view bytes);
};

// Accepts and drops everything.
struct IgnoreWriter {
  size_t Write(std::string_view bytes) { return bytes.size(); }
};

// Chooses the logger's output from OMIT_STDERR and LogLimit.
void InstallLimitedLogWriter();
