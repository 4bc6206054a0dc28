// The records of the board's "rp2350b raw" report and the GPIO roles of the
// two board models.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct rpDiagMeta {
  std::string fw = "?";
  std::string id = "?";
  int32_t sysMHz = 250;
  int32_t burstUs = 28;
  std::array<int32_t, 4> eqQ{};    // counts of the E/Q states 00, 01, 10, 11
  std::array<int32_t, 3> eqSeq{};  // forward, reverse, diagonal steps
};

struct rpDiagPin {
  std::string cls;
  int32_t pd = 0, pu = 0, lf = 0, lh = 0, hf = 0, hh = 0, edges = 0, hz = 0, duty = 0;
};

struct rpDiagCPU {
  bool ran = false;
  uint16_t drvAbus = 0, rstAbus = 0;
  uint8_t ctrlDrv = 0, ctrlVal = 0;  // bit 0 LIC, 1 AVMA, 2 BS, 3 R/W
  bool fffe = false, ffff = false;
};

struct shortPair {
  int32_t a = 0, b = 0;
};

struct rpDiagReport {
  rpDiagMeta meta;
  std::map<int32_t, rpDiagPin> pins;  // measured GPIOs only
  rpDiagCPU cpu;
  std::vector<shortPair> shorts;

  // The zero record for a GPIO the report did not measure.
  const rpDiagPin& pin(int32_t gpio) const;
};

rpDiagReport parseRpReport(const std::string& text);

struct rpDiagRole {
  std::string sig, desc;
};
using rpRoleTable = std::map<int32_t, rpDiagRole>;

const rpRoleTable& rpVexaRoles();
const rpRoleTable& rpBrontilRoles();

// The signal of gpio in table, or "GP<n>" when it has no entry.
std::string rpSignal(const rpRoleTable& table, int32_t gpio);
