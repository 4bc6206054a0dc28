/*
 * Judges a parsed board report against the rules for the board model that inference settled on,
 * then prints the result. rpApplyRules collects problems and notes: firmware, label and bridge
 * checks come first, then the rules of the one matching board. rpVerdictBlock turns those findings
 * into text, and an empty problem list is what makes a PASS. Both functions work from their
 * arguments alone and keep no state between calls.
 */
#include "maintenance/rp2350b_verdict.h"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/format.h"

namespace {

using core::Format;

// TOGGLE, HI_Z and the empty class of an unmeasured GPIO all count as not driven.
bool Driven(const std::string& cls) { return cls == "DRV_HIGH" || cls == "DRV_LOW"; }

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ", ") + s;
  return out;
}

// GPIO ranges, inclusive, in the order a rule lists them.
using Ranges = std::initializer_list<std::pair<int, int>>;

// "GP<n>(<sig>=<class>)" for every driven GPIO of the ranges.
std::string DrivenPins(const rpDiagReport& r, const rpRoleTable& roles, Ranges ranges) {
  // Pins come out in the order of the ranges, which callers give in ascending order so that the
  // message is sorted by GPIO.
  std::vector<std::string> found;
  for (auto [lo, hi] : ranges) {
    for (int g = lo; g <= hi; ++g) {
      const std::string& cls = r.pin(g).cls;
      if (!Driven(cls)) continue;
      // A lookup with find keeps a GPIO without a role from throwing; it is printed with an empty
      // signal name.
      auto role = roles.find(g);
      found.push_back(Format("GP%d(%s=%s)", g, role == roles.end() ? "" : role->second.sig, cls));
    }
  }
  return Join(found);
}

void BrontilClocked(const rpDiagReport& r, std::vector<std::string>& problems) {
  const rpDiagMeta& m = r.meta;
  // The sum is widened to 64 bits because two int32_t counts could overflow. Forward and reverse
  // steps count alike and diagonal ones are left out: 5 + 4 is reported, 5 + 5 passes.
  if (static_cast<int64_t>(m.eqSeq[0]) + m.eqSeq[1] < 10) {
    problems.push_back("GP21/GP22 clocks active but quadrature transitions missing");
  }
  const int64_t h21 = r.pin(21).hz, h22 = r.pin(22).hz;
  // The tolerance is 5% of the faster clock, and exactly 5% still passes. With 900000 and 850000
  // Hz the gap of 50000 exceeds 45000; with 1000000 and 950000 it equals the limit of 50000.
  if (static_cast<double>(std::llabs(h21 - h22)) > 0.05 * static_cast<double>(std::max(h21, h22))) {
    problems.push_back(Format("EBAR (%d Hz) and QBAR (%d Hz) frequencies differ by >5%%!", h21, h22));
  }
  for (auto [g, name] : {std::pair{8, "G_CTS#"}, std::pair{9, "G_SCS#"}}) {
    // An unmeasured GPIO has an empty class, not HI_Z, so it raises no problem here or in the two
    // checks below.
    if (r.pin(g).cls == "HI_Z") {
      problems.push_back(
          Format("GPIO %d (%s) is HI_Z while CoCo E/Q clocks are running (cartridge finger dirty/open?)", g, name));
    }
  }
  if (r.pin(20).cls == "HI_Z") {
    problems.push_back("GPIO 20 (G_RW) is HI_Z while CoCo E/Q clocks are running (cartridge finger open?)");
  }
  std::vector<std::string> floating;
  for (int g = 32; g <= 47; ++g) {
    if (r.pin(g).cls == "HI_Z") floating.push_back(Format("A%d(GP%d)", g - 32, g));
  }
  if (!floating.empty()) problems.push_back("Floating address pin(s) while CoCo is running: " + Join(floating));
}

void Vexa(const rpDiagReport& r, const rpRoleTable& roles, rpFindings& f) {
  const rpDiagCPU& c = r.cpu;
  // A CPU test that saw no address line and no control line driven is taken as an empty socket.
  // One driven line is enough to go to the CPU rules instead.
  if (c.ran && c.drvAbus == 0 && c.ctrlDrv == 0) {
    // The ranges leave out 8 to 19 and 25, so a driven level there is not called stuck. GPIO 8 has
    // its own rule at the end.
    std::string stuck = DrivenPins(r, roles, {{0, 7}, {20, 24}, {26, 47}});
    if (!stuck.empty()) f.problems.push_back("Stuck bus pin(s) on unpopulated VEXA/42M: " + stuck);
    f.notes.push_back("Unpopulated VEXA/42M: 40-pin 63x09E socket is empty and all bus GPIOs are clean High-Z.");
  } else if (c.ran) {
    std::vector<std::string> undriven;
    for (int n = 0; n < 16; ++n) {
      // The shift binds tighter than the mask, so this tests bit n. A drvAbus of FFFE has bit 0
      // clear and names A0(GP32).
      if (!(c.drvAbus >> n & 1)) undriven.push_back(Format("A%d(GP%d)", n, n + 32));
    }
    if (!undriven.empty()) f.problems.push_back("63x09E did not drive address pin(s) during RESET: " + Join(undriven));
    struct Ctrl {
      const char* name;
      int bit, gpio;
    };
    // The bit numbers follow ctrlDrv in rpDiagCPU. A value of 02 has AVMA alone set, so LIC, BS
    // and R/W are reported.
    for (const Ctrl& k : {Ctrl{"LIC", 0, 26}, Ctrl{"AVMA", 1, 27}, Ctrl{"BS", 2, 28}, Ctrl{"R/W", 3, 31}}) {
      if (!(c.ctrlDrv >> k.bit & 1)) {
        f.problems.push_back(Format("63x09E did not drive %s (GPIO %d) during RESET", k.name, k.gpio));
      }
    }
    if (c.fffe && c.ffff) {
      f.notes.push_back(
          "63x09E clocked RESET test PASSED: all 16 address lines + LIC/AVMA/BS/RW actively driven, $FFFE->$FFFF "
          "vector fetch verified! (Note: unclocked 63C09E holds A0..A15 & R/W Hi-Z before clocking.)");
    } else {
      f.problems.push_back(Format(
          "63x09E did not perform BS=1 reset vector fetch $FFFE->$FFFF after releasing RESET# (saw $FFFE=%v, $FFFF=%v)",
          c.fffe, c.ffff));
    }
  }
  // Applies whether or not the CPU test ran, and to an empty socket as well.
  if (const std::string& cls = r.pin(8).cls; Driven(cls)) {
    f.problems.push_back(Format(
        "VEXA/42M GPIO 8 (AUDIO/H8) is %s \u2014 unbodged hat-fuji-17k R2 conflicts with SN76489 PWM audio!", cls));
  }
}

}  // namespace

rpFindings rpApplyRules(const rpDiagReport& r, const rpInference& inf) {
  rpFindings f;
  const bool vexa = inf.board == "vexa42m", brontil = inf.board == "brontil7q";
  // A board that inference could not match to either model skips this check, the label check and
  // the board rules, leaving the bridge check.
  if ((vexa || brontil) && r.meta.fw != inf.board) {
    f.problems.push_back(Format("Firmware mismatch: running '%s' firmware, but electrical signature is '%s'!",
                                r.meta.fw, inf.board));
  }
  // The label is searched for a substring, so further fields such as p=1 or v=42m do not matter.
  if (inf.label.find("b=vexa") != std::string::npos && brontil) {
    f.problems.push_back(Format("Flash label says '%s', but electrical signature is Brontil 7q!", inf.label));
  } else if (inf.label.find("b=brontil") != std::string::npos && vexa) {
    f.problems.push_back(Format("Flash label says '%s', but electrical signature is VEXA/42M!", inf.label));
  }
  for (const shortPair& s : r.shorts) {
    f.problems.push_back(Format("Pin-to-pin short/bridge detected: GPIO %d (%s) <-> GPIO %d (%s)", s.a,
                                rpSignal(*inf.roles, s.a), s.b, rpSignal(*inf.roles, s.b)));
  }
  // Running clocks mean the cartridge is in a live CoCo, where floating lines are the fault.
  // Without them the same lines should be idle, and driven ones are the fault. GP21 and GP22 are
  // outside the ranges below, since they are driven even when unplugged.
  if (brontil && inf.clocksRunning) {
    BrontilClocked(r, f.problems);
  } else if (brontil) {
    std::string driven = DrivenPins(r, *inf.roles, {{0, 9}, {20, 20}, {26, 47}});
    if (!driven.empty()) f.problems.push_back("Unexpected driven cartridge pin(s) while unplugged from CoCo: " + driven);
  } else if (vexa) {
    Vexa(r, *inf.roles, f);
  }
  return f;
}

std::string rpVerdictBlock(const rpInference& inf, const rpFindings& f) {
  const std::string rule(76, '=');
  std::string out = rule + "\n";
  // Notes never turn a verdict into FAIL; they are printed in both branches.
  if (f.problems.empty()) {
    out += Format("RP2350B VERDICT: PASS \u2014 %s (%s)\n", inf.board, inf.population);
    out += "  - HI_Z Shorts:  0 bridges detected across floating GPIOs\n";
    if (!inf.clockText.empty()) out += Format("  - CoCo Clocks:  %s, quadrature OK\n", inf.clockText);
    for (const auto& n : f.notes) out += Format("  - Note:         %s\n", n);
  } else {
    out += Format("RP2350B VERDICT: FAIL \u2014 %s (%s)\n", inf.board, inf.population);
    out += Format("Problems discovered (%d):\n", f.problems.size());
    for (size_t i = 0; i < f.problems.size(); ++i) out += Format("  %d. %s\n", i + 1, f.problems[i]);
    for (const auto& n : f.notes) out += Format("  Note: %s\n", n);
  }
  return out + rule + "\n";
}
