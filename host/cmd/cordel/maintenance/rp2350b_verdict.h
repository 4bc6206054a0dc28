// The rules a healthy RP2350B board of each model must meet, and the verdict
// block that ends a board's diagnosis.
#pragma once

#include <string>
#include <vector>

#include "maintenance/rp2350b_analysis.h"
#include "maintenance/rp2350b_report.h"

struct rpFindings {
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

rpFindings rpApplyRules(const rpDiagReport& r, const rpInference& inf);

// The verdict block; PASS when there are no problems.
std::string rpVerdictBlock(const rpInference& inf, const rpFindings& f);
