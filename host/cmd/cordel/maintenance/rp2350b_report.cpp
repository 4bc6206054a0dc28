/*
 * Turns the raw text of a diagnostic run into an rpDiagReport, and holds the tables that name the
 * GPIOs of the two board models. parseRpReport makes four separate passes over the same text, one
 * per kind of line, so the order of the lines does not matter and a missing or malformed one
 * leaves its part at the defaults. The role tables are built on first use and then shared by
 * reference.
 */
#include "maintenance/rp2350b_report.h"

#include <re2/re2.h>

#include <charconv>
#include <limits>

#include "core/format.h"

namespace {

// All fields must be there in this order with single spaces between them; one missing field makes
// the whole line fail to match.
const RE2 reRpMeta(
    R"(META fw=(\S+) id=(\S+) sys_mhz=(\d+) burst_us=(\d+) eq_q=(\d+),(\d+),(\d+),(\d+) eq_seq=(\d+),(\d+),(\d+))");
// Takes any run of spaces after the class, so the class column may be padded.
const RE2 reRpPin(
    R"(PIN (\d+) (\S+)\s+pd=(\d+) pu=(\d+) lf=(\d+) lh=(\d+) hf=(\d+) hh=(\d+) edges=(\d+) hz=(\d+) duty=(\d+))");
// The dot does not match a newline, so the second group ends with the line.
const RE2 reRpSh(R"(SHORT count=(\d+)(.*))");
// The masks are bare hex digits: a "0x" prefix would keep the line from matching.
const RE2 reRpCPU(
    R"(CPU ran=(\d+) drv_abus=([0-9A-Fa-f]+) rst_abus=([0-9A-Fa-f]+) ctrl_drv=([0-9A-Fa-f]+) ctrl_val=([0-9A-Fa-f]+) fffe=(\d+) ffff=(\d+))");

// A number that does not fit, or is not a number, reads as 0.
int32_t Dec(std::string_view s) {
  int32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// Same rule as Dec: more than 32 bits, as in "123456789", reads as 0.
uint32_t Hex(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

void ParseMeta(const std::string& text, rpDiagMeta& m) {
  // Captured as text because RE2 fails the whole match when a number does not fit an integer
  // argument; this way Dec turns just that field into 0.
  std::string fw, id, n[9];
  if (!RE2::PartialMatch(text, reRpMeta, &fw, &id, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7], &n[8])) {
    return;
  }
  m.fw = fw;
  m.id = id;
  m.sysMHz = Dec(n[0]);
  // The burst length is later a divisor, so 0 must not replace the default.
  if (int32_t b = Dec(n[1]); b > 0) m.burstUs = b;
  // Of the nine numbers, 0 and 1 are the clock and burst, 2 to 5 the states, and 6 to 8 the steps.
  for (int i = 0; i < 4; ++i) m.eqQ[i] = Dec(n[2 + i]);
  for (int i = 0; i < 3; ++i) m.eqSeq[i] = Dec(n[6 + i]);
}

void ParsePins(const std::string& text, std::map<int32_t, rpDiagPin>& pins) {
  // A view into text that FindAndConsume moves past each match, so the loop ends when no further
  // pin line is found.
  re2::StringPiece in(text);
  std::string gpio, cls, n[9];
  while (RE2::FindAndConsume(&in, reRpPin, &gpio, &cls, &n[0], &n[1], &n[2], &n[3], &n[4], &n[5], &n[6], &n[7],
                             &n[8])) {
    rpDiagPin p;
    p.cls = cls;
    // The order must follow the capture groups of reRpPin, since the values are assigned by
    // position.
    int32_t* fields[] = {&p.pd, &p.pu, &p.lf, &p.lh, &p.hf, &p.hh, &p.edges, &p.hz, &p.duty};
    for (int i = 0; i < 9; ++i) *fields[i] = Dec(n[i]);
    // A later line for the same GPIO replaces the earlier one.
    pins[Dec(gpio)] = p;
  }
}

void ParseShorts(const std::string& text, std::vector<shortPair>& shorts) {
  std::string count, rest;
  // The count is just a gate: above 0 the listed pairs are read, however many there are.
  if (!RE2::PartialMatch(text, reRpSh, &count, &rest) || Dec(count) <= 0) return;
  size_t i = 0;
  // Splits at white space: " 3-4 10-11" gives the pairs {3, 4} and {10, 11}. Trailing space gives
  // an empty field, which has no dash and is skipped.
  while (i < rest.size()) {
    while (i < rest.size() && isspace(static_cast<unsigned char>(rest[i]))) ++i;
    size_t j = i;
    while (j < rest.size() && !isspace(static_cast<unsigned char>(rest[j]))) ++j;
    std::string_view field(rest.data() + i, j - i);
    if (size_t dash = field.find('-'); dash != std::string_view::npos) {
      shorts.push_back({Dec(field.substr(0, dash)), Dec(field.substr(dash + 1))});
    }
    i = j;
  }
}

void ParseCpu(const std::string& text, rpDiagCPU& c) {
  std::string ran, drv, rst, cdrv, cval, fffe, ffff;
  if (!RE2::PartialMatch(text, reRpCPU, &ran, &drv, &rst, &cdrv, &cval, &fffe, &ffff)) return;
  c.ran = Dec(ran) != 0;
  // The cast keeps the low 16 bits, so "1FFFF" becomes 0xFFFF.
  c.drvAbus = static_cast<uint16_t>(Hex(drv));
  c.rstAbus = static_cast<uint16_t>(Hex(rst));
  c.ctrlDrv = static_cast<uint8_t>(Hex(cdrv));
  c.ctrlVal = static_cast<uint8_t>(Hex(cval));
  c.fffe = Dec(fffe) != 0;
  c.ffff = Dec(ffff) != 0;
}

// GPIO 0 to 7 become D0 to D7, 8 to 31 come from mid, and 32 to 47 become A0 to A15. mid must have
// 24 rows, and addrDesc is a format string that takes the address number.
rpRoleTable BuildRoles(const char* dataDesc, const char* const (*mid)[2], const char* addrDesc) {
  rpRoleTable t;
  for (int n = 0; n < 8; ++n) t[n] = {core::Format("D%d", n), dataDesc};
  for (int n = 8; n < 32; ++n) t[n] = {mid[n - 8][0], mid[n - 8][1]};
  for (int n = 32; n < 48; ++n) t[n] = {core::Format("A%d", n - 32), core::Format(addrDesc, n - 32)};
  return t;
}

// GPIO 8 to 31 of each model: signal, description.
const char* const kVexaMid[24][2] = {
    {"AUDIO/H8", "SN76489 PWM Audio / J1-1 (17k R2 NC)"},
    {"H9", "J1-3 (17k R1 NC)"},
    {"H10CD", "J1-5 Hat PIN_CD (IO22) / Orch90-L"},
    {"H11", "J1-7 Hat NC / Orch90-R"},
    {"UART0_TX", "J1-9 -> Hat ESP32 IO33 (RX)"},
    {"UART0_RX", "J1-11 <- Hat ESP32 IO21 (TX)"},
    {"H14", "J1-13 <- Hat ESP32 IO26 (CASS_OUT)"},
    {"H15", "J1-15 <- Hat ESP32 IO25 (DAC1)"},
    {"H16", "J1-17 Expansion J4-1"},
    {"H17", "J1-19 Expansion J4-3"},
    {"H18", "J1-20 Expansion J4-5"},
    {"H19", "J1-18 Expansion J4-7"},
    {"RESET#", "63x09E _RESET (open-drain)"},
    {"NMI#", "63x09E _NMI (open-drain)"},
    {"IRQ#", "63x09E _IRQ (open-drain)"},
    {"FIRQ#", "63x09E _FIRQ (open-drain)"},
    {"HALT#", "63x09E _HALT (open-drain)"},
    {"LED", "On-board Status LED"},
    {"LIC", "63x09E Last Instruction Cycle (CPU out)"},
    {"AVMA", "63x09E Advanced Valid Mem Addr (CPU out)"},
    {"BS", "63x09E Bus Status (CPU out)"},
    {"E", "63x09E E Clock (RP2350B out -> CPU in)"},
    {"Q", "63x09E Q Clock (RP2350B out -> CPU in)"},
    {"R/W", "63x09E Read/Write (CPU out)"},
};

// The row number plus 8 is the GPIO, so rows must not be moved: row 13, G_EBAR, is GPIO 21, one of
// the two pins that inferRpBoard reads.
const char* const kBrontilMid[24][2] = {
    {"G_CTS#", "CoCo CTS# ($C000-$FEFF select, CoCo out)"},
    {"G_SCS#", "CoCo SCS# ($FF40-$FF5F select, CoCo out)"},
    {"H10/OR_L", "J1-5 Hat PIN_CD (IO22) / Orch90-L"},
    {"ORCH_R", "Orchestra-90 Right PWM"},
    {"UART0_TX", "J1-9 -> Hat ESP32 IO33 (RX)"},
    {"UART0_RX", "J1-11 <- Hat ESP32 IO21 (TX)"},
    {"H14", "J1-13 <- Hat ESP32 IO26 (CASS_OUT)"},
    {"H15", "J1-15 <- Hat ESP32 IO25 (DAC1)"},
    {"H16", "J1-17 Expansion J4-1"},
    {"H17", "J1-19 Expansion J4-3"},
    {"H18", "J1-20 Expansion J4-5"},
    {"H19", "J1-18 Expansion J4-7"},
    {"G_RW", "CoCo 6809E R/W (CoCo out)"},
    {"G_EBAR", "Schmitt Inverter <- CoCo E Clock"},
    {"G_QBAR", "Schmitt Inverter <- CoCo Q Clock"},
    {"GP23", "Unused / internal"},
    {"GP24", "Unused / internal"},
    {"G_LED", "On-board Status LED"},
    {"G_SND", "CoCo Cart SND Audio"},
    {"G_CART", "CoCo Cart CART# (PIA1 CB1 FIRQ)"},
    {"G_SLENB#", "CoCo Cart SLENB# (bus disable)"},
    {"G_HALT#", "CoCo 6809E HALT# (open-drain)"},
    {"G_NMI#", "CoCo 6809E NMI# (open-drain)"},
    {"G_RESET#", "CoCo RESET# (open-drain / input)"},
};

}  // namespace

// A GPIO that was not measured gives a shared default pin with an empty class, so callers need no
// check. Otherwise the reference points into this report and must not outlive it.
const rpDiagPin& rpDiagReport::pin(int32_t gpio) const {
  static const rpDiagPin zero;
  auto it = pins.find(gpio);
  return it == pins.end() ? zero : it->second;
}

rpDiagReport parseRpReport(const std::string& text) {
  rpDiagReport r;
  ParseMeta(text, r.meta);
  ParsePins(text, r.pins);
  ParseShorts(text, r.shorts);
  ParseCpu(text, r.cpu);
  return r;
}

// The table is built once, on the first call, and keeps its address until the program ends;
// rpInference stores that address.
const rpRoleTable& rpVexaRoles() {
  static const rpRoleTable t = BuildRoles("63x09E Data Bus", kVexaMid, "63x09E Address A%d");
  return t;
}

const rpRoleTable& rpBrontilRoles() {
  static const rpRoleTable t = BuildRoles("CoCo Cart Data Bus", kBrontilMid, "CoCo Cart Address A%d");
  return t;
}

// A GPIO without a row is named by its number, such as "GP48".
std::string rpSignal(const rpRoleTable& table, int32_t gpio) {
  auto it = table.find(gpio);
  return it == table.end() ? core::Format("GP%d", gpio) : it->second.sig;
}
