#include "base/logging.h"

#include "core/exit.h"
#include "base/options.h"
#include "base/terminal.h"

size_t LimitedLogWriter::Write(std::string_view bytes) {
  if (Current + bytes.size() > Limit) {
    // Of several lines, those before the one that crosses the limit still go out.
    size_t fit = 0;
    for (size_t end; fit < bytes.size(); fit = end) {
      end = bytes.find('\n', fit);
      end = end == std::string_view::npos ? bytes.size() : end + 1;
      if (Current + (end - fit) > Limit) break;
      Current += end - fit;
    }
    core::WriteAll(2, bytes.data(), fit);
    // Another ending came first, on this thread too (a board's shutdown logging its status): it ends the run,
    // and this writer, which holds the log's lock, must not wait for it.
    if (core::EndClaimed() || !core::TryClaimEnd(core::Ender::Other)) return fit;
    RestoreSttyState();
    std::string line = Format(
        "\n*** FATAL: LimitedLogWriter exceeded its limit of %d bytes (use --logmax=B to change the limit to B bytes)\n",
        Limit);
    core::WriteAll(2, line.data(), line.size());
    core::Exit(13);
  }
  Current += bytes.size();
  core::WriteAll(2, bytes.data(), bytes.size());
  return bytes.size();
}

namespace {

thread_local LogBatch* openBatch = nullptr;

struct StderrWriter {
  size_t Write(std::string_view bytes) {
    core::WriteAll(2, bytes.data(), bytes.size());
    return bytes.size();
  }
};

// What a thread logs while its batch is open goes into the batch.
template <class W>
core::LogOutput Batching(W w) {
  return [w](std::string_view s) mutable -> size_t {
    if (LogBatch* b = openBatch) {
      b->Add(s);
      return s.size();
    }
    return w.Write(s);
  };
}

}  // namespace

LogBatch::LogBatch() : outer_(openBatch) { openBatch = this; }

LogBatch::~LogBatch() {
  openBatch = outer_;
  if (!text_.empty()) core::LogLine(std::move(text_));
}

LogBatch* LogBatch::Current() { return openBatch; }

void LogBatch::Add(std::string_view line) {
  text_ += line;
  if (line.empty() || line.back() != '\n') text_ += '\n';
}

void InstallLimitedLogWriter() {
  if (OMIT_STDERR) {
    core::SetLogOutput([w = IgnoreWriter{}](std::string_view s) mutable { return w.Write(s); });
  } else if (LogLimit != 0) {
    core::SetLogOutput(Batching(LimitedLogWriter{LogLimit, 0}));
  } else {
    core::SetLogOutput(Batching(StderrWriter{}));
  }
}
