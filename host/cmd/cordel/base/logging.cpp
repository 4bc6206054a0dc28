#include "base/logging.h"

#include "core/exit.h"
#include "base/options.h"
#include "base/terminal.h"

size_t LimitedLogWriter::Write(std::string_view bytes) {
  Current += bytes.size();
  if (Current > Limit) {
    RestoreSttyState();
    std::string line = Format(
        "\n*** FATAL: LimitedLogWriter exceeded its limit of %d bytes (use --logmax=B to change the limit to B bytes)\n",
        Limit);
    core::WriteAll(2, line.data(), line.size());
    core::Exit(13);
  }
  core::WriteAll(2, bytes.data(), bytes.size());
  return bytes.size();
}

void InstallLimitedLogWriter() {
  if (OMIT_STDERR) {
    core::SetLogOutput([w = IgnoreWriter{}](std::string_view s) mutable { return w.Write(s); });
  } else if (LogLimit != 0) {
    core::SetLogOutput([w = LimitedLogWriter{LogLimit, 0}](std::string_view s) mutable { return w.Write(s); });
  }
}
