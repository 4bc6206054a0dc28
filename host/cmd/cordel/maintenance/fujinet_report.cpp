/*
 * Turns the text of a diagnostic report into a list of problems plus the adapter's version and
 * MAC, and formats the verdict from them. The judge first gathers pin states and MATCH lines with
 * regular expressions, then applies its rules in a fixed order: pins, serial link, adapter data.
 * Each rule that fails appends one text, and the verdict is FAIL as soon as that list holds
 * anything, so even a mild remark added there fails the hat.
 */
#include "maintenance/fujinet_report.h"

#include <re2/re2.h>

#include <charconv>
#include <map>

#include "core/format.h"

namespace {

using core::Format;

// Takes 12 and HIGH from "GPIO 12 (J1-9): HIGH"; the part in parentheses must be there but is not
// kept.
const RE2 reFnPin(R"(GPIO\s+(\d+)\s+\([^)]+\):\s+([A-Z]+))");
const RE2 reFnMatch(R"(MATCH:\s+TX=GPIO(\d+)\s+RX=GPIO(\d+)\s+baud=(\d+)\s+polarity=(\S+))");
// With (?m) the ^ matches at each line start, so a "Version:" in the middle of a line is not
// taken.
const RE2 reFnVer(R"((?m)^\s*Version:\s*(\S+))");
const RE2 reFnMac(R"((?m)^\s*MAC:\s*([0-9A-Fa-f:]{17}))");

// The whole string must be a number that fits an int; anything else gives -1, a key that none of
// the rules look up.
int Gpio(const std::string& s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : -1;
}

struct Match {
  std::string tx, rx, baud, polarity;
};

}  // namespace

fnFindings judgeFujinetReport(const std::string& report) {
  fnFindings f;
  // Keyed by pin number, so a later line for the same pin replaces the earlier state.
  std::map<int, std::string> pins;
  {
    re2::StringPiece in(report);
    std::string gpio, state;
    while (RE2::FindAndConsume(&in, reFnPin, &gpio, &state)) pins[Gpio(gpio)] = state;
  }
  // A pin the report does not mention reads as "?", which is no valid level, so a missing GPIO 10,
  // 12 or 13 is a problem.
  auto state = [&](int g) {
    auto it = pins.find(g);
    return it == pins.end() ? std::string("?") : it->second;
  };
  auto& p = f.problems;
  // Unlike the pins below, GPIO 8 and 9 may be absent without a problem; the count check also
  // keeps pins[8] from inserting an empty entry.
  if (pins.count(8) && pins[8] != "FLOAT") {
    p.push_back(Format("GPIO 8 is %s (expected FLOAT; unbodged 17k R2 conflicts with sonderbox GPIO 8 PWM audio)", pins[8]));
  }
  if (pins.count(9) && pins[9] != "FLOAT") {
    p.push_back(Format("GPIO 9 is %s (expected FLOAT; unbodged 17k R1 still installed)", pins[9]));
  }
  if (std::string s = state(10); s != "HIGH" && s != "LOW") {
    p.push_back(Format("GPIO 10 (J1-5 <- R5 <- ESP32 IO22 PIN_CD) is %s (expected HIGH or LOW; hat unseated or R5 open?)", s));
  }
  if (std::string s = state(12); s != "HIGH") {
    p.push_back(Format("GPIO 12 (J1-9 -> ESP32 IO33 UART1_RX) is %s (expected HIGH pull-up; check J1-9->J2-8 solder joint)", s));
  }
  if (std::string s = state(13); s != "HIGH") {
    p.push_back(Format("GPIO 13 (J1-11 <- ESP32 IO21 UART1_TX) is %s (expected idle HIGH; check IO13<->IO21 bodge on 18m, "
                       "J1-11->J3-15 bodge on 17k, or ESP32 firmware)", s));
  }

  std::vector<Match> matches;
  {
    re2::StringPiece in(report);
    Match m;
    while (RE2::FindAndConsume(&in, reFnMatch, &m.tx, &m.rx, &m.baud, &m.polarity)) matches.push_back(m);
  }
  bool good = false;
  // One fitting match anywhere is enough, whatever else answered. Fields compare as text, so "012"
  // is not "12".
  for (const Match& m : matches) {
    if (m.tx == "12" && m.rx == "13" && m.baud == "921600" && m.polarity == "normal") good = true;
  }
  if (!good && !matches.empty()) {
    // Without a fitting match only the first one is quoted, however many there were.
    const Match& m = matches.front();
    p.push_back(Format("FujiNet answered on TX=GPIO%s RX=GPIO%s baud=%s polarity=%s, but sonderbox requires TX=GPIO12 "
                       "RX=GPIO13 baud=921600 polarity=normal (run 'make flash-fujinet')",
                       m.tx, m.rx, m.baud, m.polarity));
  } else if (!good) {
    p.push_back("No DriveWire OP_TIME reply on TX=GPIO12 RX=GPIO13 @ 921600 normal (flash ESP32 with 'make flash-fujinet' "
                "or check GPIO 12/13 wiring)");
  }

  RE2::PartialMatch(report, reFnVer, &f.version);
  RE2::PartialMatch(report, reFnMac, &f.mac);
  // Adapter data is judged only over a working link, since its absence says nothing more when the
  // link has already failed. The else below keeps this to one problem: host slots matter only once
  // version and MAC are there.
  if (good) {
    if (f.version.empty() || f.mac.empty()) {
      p.push_back("OP_FUJI GetAdapterConfig failed (check FujiNet firmware version / OP_DWINIT framing)");
    } else if (report.find("Host slots:") == std::string::npos) {
      p.push_back("OP_FUJI ReadHostSlots failed (LittleFS storage missing? Run 'make flash-fujinet')");
    }
  }
  return f;
}

std::string fujinetVerdictBlock(const fnFindings& f) {
  const std::string rule(72, '=');
  std::string out = rule + "\n";
  if (!f.problems.empty()) {
    out += "SONDERBOX VERDICT: FAIL \u2014 This FujiNet hat is NOT expected to work with sonderbox!\n";
    out += Format("Problems discovered (%d):\n", f.problems.size());
    for (size_t i = 0; i < f.problems.size(); ++i) out += Format("  %d. %s\n", i + 1, f.problems[i]);
  } else {
    out += "SONDERBOX VERDICT: PASS \u2014 This FujiNet hat IS expected to work with sonderbox!\n";
    out += "  - Hardware:     GPIO 12/13 @ 921600 normal\n";
    out += Format("  - FujiNet FW:   %s  (MAC %s)\n", f.version.empty() ? "unknown" : f.version,
                  f.mac.empty() ? "unknown" : f.mac);
    out += "  - Audio/GPIO 8: clear (GPIO 8/9 floating, no SN76489 PWM conflict)\n";
    out += "  - UART0 link:   TX=GPIO12 (IO33) / RX=GPIO13 (IO21), 921600 baud, normal\n";
  }
  return out + rule + "\n";
}
