// Judging a "fujinet diag" report against what sonderbox needs from the hat,
// and the verdict block.
#pragma once

#include <string>
#include <vector>

inline constexpr const char* kFujinetReportStart = "=== FujiNet";

struct fnFindings {
  std::vector<std::string> problems;
  std::string version, mac;
};

// The rules over a report that holds "=== FujiNet".
fnFindings judgeFujinetReport(const std::string& report);

// The verdict block; PASS when there are no problems.
std::string fujinetVerdictBlock(const fnFindings& f);
