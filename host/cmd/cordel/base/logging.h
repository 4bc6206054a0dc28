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

// Collects the log lines of one piece of work on the calling thread and
// writes them in one write when it ends, in order; the log limit still counts
// them line by line. Lines the thread logs meanwhile join the batch.
class LogBatch {
 public:
  LogBatch();
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  // The calling thread's open batch, or null.
  static LogBatch* Current();
  // Adds one line (a newline is added when missing).
  void Add(std::string_view line);

 private:
  std::string text_;
  LogBatch* outer_;
};

// Chooses the logger's output from OMIT_STDERR and LogLimit.
void InstallLimitedLogWriter();
