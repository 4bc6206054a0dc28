/*
 * Saves one memory image under two paths, one stamped with local time and one fixed, and returns
 * the text to print.
 */
#include "quorlbench/core_dump.h"

#include <vector>

#include "core/format.h"
#include "trace/panic_report.h"

std::string quorlbenchFaultDir = "/tmp";

std::string SaveCoreFiles(std::span<const uint8_t> image, std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  const std::string path = core::Format("%s/quorlbench-fault-%s.img", quorlbenchFaultDir, stamp);
  const std::vector<uint8_t> bytes(image.begin(), image.end());
  std::string out;
  bool ok = true;
  // A failed first write does not stop the second, so one good copy can remain beside the warning.
  for (const std::string& p : {path, faultImagePath}) {
    if (core::Error err = WriteFaultImage(p, bytes)) {
      out += core::Format("Warning: failed to write %s: %v\n", p, err);
      ok = false;
    }
  }
  if (ok) out = core::Format("Saved 64KB core dump to %s and %s\n", path, faultImagePath);
  return out;
}
