// From a parsed "rp2350b raw" report to the board model and its population,
// and the printed header and pin table.
#pragma once

#include <string>

#include "maintenance/rp2350b_report.h"

struct rpInference {
  std::string board;
  std::string population;
  std::string clockText;  // empty unless the E/Q clocks run
  bool clocksRunning = false;
  bool schmittDriven = false;
  std::string label;      // the flash label line, or empty
  const rpRoleTable* roles = nullptr;
};

rpInference inferRpBoard(const rpDiagReport& r, const std::string& label);

// The header and the table of every measured GPIO, ending with an empty line.
std::string rpHeaderAndTable(const std::string& dev, const rpDiagReport& r, const rpInference& inf);

// The detail column of one pin row.
std::string rpPinDetail(const rpDiagPin& p);
