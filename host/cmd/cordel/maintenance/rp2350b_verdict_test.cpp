/*
 * Checks the rules and the verdict text from three sides. EachRuleWithItsText builds small reports
 * from the helper functions and compares the complete lists of problems and notes, so an
 * unexpected extra finding fails as well. The fixture tests take stored reports through parsing,
 * inference, rules and printing, and one compares a board's whole output. Blocks fills in an
 * inference by hand to check the layout alone.
 */
#include "maintenance/rp2350b_verdict.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/format.h"

namespace {

using core::Format;

// A PIN line whose measurements are zero apart from hz and duty. The class is given directly,
// since the rules read the class and do not work it out from the levels.
std::string Pin(int gpio, const char* cls, int hz = 0) {
  return Format("PIN %d %s pd=0 pu=0 lf=0 lh=0 hf=0 hh=0 edges=0 hz=%d duty=50\n", gpio, cls, hz);
}

// The defaults give 40 forward steps, well above the 10 that the quadrature rule asks for.
std::string Meta(const char* fw, int fwd = 40, int rev = 0) {
  return Format("META fw=%s id=X sys_mhz=250 burst_us=28 eq_q=0,0,0,0 eq_seq=%d,%d,0\n", fw, fwd, rev);
}

// A brontil7q in a running CoCo with every cartridge line live.
std::string Plugged(int fwd = 40, int rev = 0, int hz21 = 894000, int hz22 = 896000) {
  std::string s = Meta("brontil7q", fwd, rev) + Pin(21, "TOGGLE", hz21) + Pin(22, "TOGGLE", hz22);
  for (int g : {8, 9, 20}) s += Pin(g, "TOGGLE", 100000);
  for (int g = 32; g < 48; ++g) s += Pin(g, "TOGGLE", 100000);
  return s;
}

// Both clock inputs sit at a steady driven level, which inference takes as a brontil7q without
// running clocks.
std::string Unplugged() { return Meta("brontil7q", 0) + Pin(21, "DRV_LOW") + Pin(22, "DRV_LOW"); }

// drv and ctrl are hexadecimal text, as in the report, so "FFFF" and "0F" mean that all sixteen
// address lines and all four control lines were driven.
std::string Cpu(const char* drv, const char* ctrl, int fffe, int ffff) {
  return Format("CPU ran=1 drv_abus=%s rst_abus=0 ctrl_drv=%s ctrl_val=0 fffe=%d ffff=%d\n", drv, ctrl, fffe, ffff);
}

// The note texts are written out here and not shared with the rules, so a change of wording there
// fails the tests.
const char* const kUnpopulatedNote =
    "Unpopulated VEXA/42M: 40-pin 63x09E socket is empty and all bus GPIOs are clean High-Z.";
const char* const kCpuPassedNote =
    "63x09E clocked RESET test PASSED: all 16 address lines + LIC/AVMA/BS/RW actively driven, $FFFE->$FFFF vector "
    "fetch verified! (Note: unclocked 63C09E holds A0..A15 & R/W Hi-Z before clocking.)";

// One report with its flash label and the exact findings expected, in order.
struct Case {
  const char* name;
  std::string report;
  std::string label;
  std::vector<std::string> problems;
  std::vector<std::string> notes;
};

TEST(RpRules, EachRuleWithItsText) {
  // Several cases sit on a limit: 5 + 4 steps fail and 5 + 5 pass, and a clock gap of exactly 5%
  // passes. Pins that are appended out of order, such as 40 before 33 or 28 before 3, must still
  // be listed in ascending order. GPIO 25 is driven in two cases and must stay unmentioned, since
  // it is outside the checked ranges. In the control line case 7FFF clears bit 15, giving
  // A15(GP47), and 02 leaves AVMA as the one driven control line. Bridges keep the order of the
  // report.
  const Case cases[] = {
      {"healthy plugged brontil", Plugged(), "", {}, {}},
      {"quadrature missing", Plugged(5, 4), "", {"GP21/GP22 clocks active but quadrature transitions missing"}, {}},
      {"ten steps are enough", Plugged(5, 5), "", {}, {}},
      {"clocks differ", Plugged(40, 0, 900000, 850000), "",
       {"EBAR (900000 Hz) and QBAR (850000 Hz) frequencies differ by >5%!"}, {}},
      {"clocks differ by exactly 5%", Plugged(40, 0, 1000000, 950000), "", {}, {}},
      {"select lines and R/W floating", Plugged() + Pin(9, "HI_Z") + Pin(8, "HI_Z") + Pin(20, "HI_Z"), "",
       {"GPIO 8 (G_CTS#) is HI_Z while CoCo E/Q clocks are running (cartridge finger dirty/open?)",
        "GPIO 9 (G_SCS#) is HI_Z while CoCo E/Q clocks are running (cartridge finger dirty/open?)",
        "GPIO 20 (G_RW) is HI_Z while CoCo E/Q clocks are running (cartridge finger open?)"},
       {}},
      {"address lines floating", Plugged() + Pin(40, "HI_Z") + Pin(33, "HI_Z"), "",
       {"Floating address pin(s) while CoCo is running: A1(GP33), A8(GP40)"}, {}},
      {"clean unplugged brontil", Unplugged() + Pin(8, "HI_Z"), "", {}, {}},
      {"driven cartridge pins while unplugged", Unplugged() + Pin(28, "DRV_LOW") + Pin(3, "DRV_HIGH") + Pin(25, "DRV_LOW"),
       "", {"Unexpected driven cartridge pin(s) while unplugged from CoCo: GP3(D3=DRV_HIGH), GP28(G_SLENB#=DRV_LOW)"}, {}},
      {"empty vexa socket, clean", Meta("vexa42m") + Cpu("0", "0", 0, 0) + Pin(25, "DRV_LOW"), "", {}, {kUnpopulatedNote}},
      {"empty vexa socket, stuck pins", Meta("vexa42m") + Cpu("0", "0", 0, 0) + Pin(30, "DRV_HIGH") + Pin(2, "DRV_LOW"),
       "", {"Stuck bus pin(s) on unpopulated VEXA/42M: GP2(D2=DRV_LOW), GP30(Q=DRV_HIGH)"}, {kUnpopulatedNote}},
      {"healthy vexa CPU", Meta("vexa42m") + Cpu("FFFF", "0F", 1, 1), "", {}, {kCpuPassedNote}},
      {"A0 undriven, note still given", Meta("vexa42m") + Cpu("FFFE", "0F", 1, 1), "",
       {"63x09E did not drive address pin(s) during RESET: A0(GP32)"}, {kCpuPassedNote}},
      {"control lines undriven", Meta("vexa42m") + Cpu("7FFF", "02", 1, 1), "",
       {"63x09E did not drive address pin(s) during RESET: A15(GP47)",
        "63x09E did not drive LIC (GPIO 26) during RESET", "63x09E did not drive BS (GPIO 28) during RESET",
        "63x09E did not drive R/W (GPIO 31) during RESET"},
       {kCpuPassedNote}},
      {"no reset vector fetch", Meta("vexa42m") + Cpu("FFFF", "0F", 1, 0), "",
       {"63x09E did not perform BS=1 reset vector fetch $FFFE->$FFFF after releasing RESET# (saw $FFFE=true, "
        "$FFFF=false)"},
       {}},
      {"vexa GPIO 8 driven", Meta("vexa42m") + Cpu("FFFF", "0F", 1, 1) + Pin(8, "DRV_LOW"), "",
       {"VEXA/42M GPIO 8 (AUDIO/H8) is DRV_LOW \u2014 unbodged hat-fuji-17k R2 conflicts with SN76489 PWM audio!"},
       {kCpuPassedNote}},
      {"label against signature", Plugged(), "p=1,b=vexa,v=42m",
       {"Flash label says 'p=1,b=vexa,v=42m', but electrical signature is Brontil 7q!"}, {}},
      {"wrong firmware and label on a brontil",
       Meta("vexa42m") + Pin(21, "DRV_HIGH") + Pin(22, "DRV_LOW"), "p=1,b=vexa",
       {"Firmware mismatch: running 'vexa42m' firmware, but electrical signature is 'brontil7q'!",
        "Flash label says 'p=1,b=vexa', but electrical signature is Brontil 7q!"},
       {}},
      {"brontil label on a vexa", Meta("vexa42m") + Cpu("FFFF", "0F", 1, 1), "p=1,b=brontil",
       {"Flash label says 'p=1,b=brontil', but electrical signature is VEXA/42M!"}, {kCpuPassedNote}},
      {"bridges in report order", Meta("vexa42m") + Cpu("FFFF", "0F", 1, 1) + "SHORT count=2 12-13 60-0\n", "",
       {"Pin-to-pin short/bridge detected: GPIO 12 (UART0_TX) <-> GPIO 13 (UART0_RX)",
        "Pin-to-pin short/bridge detected: GPIO 60 (GP60) <-> GPIO 0 (D0)"},
       {kCpuPassedNote}},
      {"other board: only bridges count", Meta("other") + Pin(8, "DRV_LOW") + "SHORT count=1 21-22\n",
       "p=1,b=vexa", {"Pin-to-pin short/bridge detected: GPIO 21 (NMI#) <-> GPIO 22 (IRQ#)"}, {}},
      {"other board without bridges", Meta("other") + Pin(8, "DRV_LOW"), "", {}, {}},
  };
  for (const auto& c : cases) {
    rpDiagReport r = parseRpReport(c.report);
    // The board comes from inferRpBoard and is not set by hand, so a case also fails if inference
    // no longer recognises its report.
    rpFindings f = rpApplyRules(r, inferRpBoard(r, c.label));
    EXPECT_EQ(f.problems, c.problems) << c.name;
    EXPECT_EQ(f.notes, c.notes) << c.name;
  }
}

std::string ReadFixture(const std::string& name) {
  // Binary mode keeps line endings as stored, which the whole-output comparison depends on. A file
  // that cannot be opened yields an empty string, not an error.
  std::ifstream f(std::string(CORDEL_FIXTURES_DIR) + "/diag/" + name, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Takes stored reports through the full path with an empty flash label, so no label problem can
// appear among the expected ones.
TEST(RpVerdict, ReportFixtures) {
  struct Case {
    const char* file;
    const char* verdict;
    std::vector<std::string> problems;
  };
  const Case cases[] = {
      {"rp_brontil_plugged.txt", "RP2350B VERDICT: PASS \u2014 brontil7q (POPULATED (plugged into powered CoCo))", {}},
      {"rp_brontil_unplugged.txt",
       "RP2350B VERDICT: PASS \u2014 brontil7q (UNPOPULATED / UNPLUGGED (CoCo absent; Schmitt triggers stiffly "
       "driving GP21=DRV_LOW, GP22=DRV_LOW))",
       {}},
      {"rp_vexa_empty_stuck.txt",
       "RP2350B VERDICT: FAIL \u2014 vexa42m (UNPOPULATED (40-pin 63x09E socket empty \u2014 fresh out of the box))",
       {"Stuck bus pin(s) on unpopulated VEXA/42M: GP29(E=DRV_HIGH), GP30(Q=DRV_HIGH), GP40(A8=DRV_HIGH)",
        "VEXA/42M GPIO 8 (AUDIO/H8) is DRV_LOW \u2014 unbodged hat-fuji-17k R2 conflicts with SN76489 PWM audio!"}},
      {"rp_vexa_cpu_faults.txt",
       "RP2350B VERDICT: FAIL \u2014 vexa42m (PARTIALLY POPULATED / SOCKET FAULT (drv_abus=0xFFFE, ctrl_drv=0xB))",
       {"63x09E did not drive address pin(s) during RESET: A0(GP32)", "63x09E did not drive BS (GPIO 28) during RESET",
        "63x09E did not perform BS=1 reset vector fetch $FFFE->$FFFF after releasing RESET# (saw $FFFE=true, "
        "$FFFF=false)"}},
      {"rp_bridge.txt",
       "RP2350B VERDICT: FAIL \u2014 vexa42m (POPULATED (63x09E / 6809E CPU installed in 40-pin socket))",
       {"Pin-to-pin short/bridge detected: GPIO 12 (UART0_TX) <-> GPIO 13 (UART0_RX)"}},
  };
  for (const auto& c : cases) {
    rpDiagReport r = parseRpReport(ReadFixture(c.file));
    rpInference inf = inferRpBoard(r, "");
    rpFindings f = rpApplyRules(r, inf);
    EXPECT_EQ(f.problems, c.problems) << c.file;
    // The appended newline makes the match run to the end of the line, so extra text after the
    // population would fail. The rest of the block is checked by the tests below.
    EXPECT_NE(rpVerdictBlock(inf, f).find(std::string(c.verdict) + "\n"), std::string::npos) << c.file;
  }
}

// A whole board's output against the expected file, the device written as @DEV@.
TEST(RpVerdict, PluggedBrontilAgainstExpectedOutput) {
  rpDiagReport r = parseRpReport(ReadFixture("rp_brontil_plugged.txt"));
  rpInference inf = inferRpBoard(r, "p=1,b=brontil,v=7q,id=7");
  std::string want = ReadFixture("rp_brontil_plugged.out");
  // An empty string has no @DEV@, and replace would throw on the position that find returns.
  // Stopping here reports a missing fixture plainly.
  ASSERT_FALSE(want.empty());
  // The 5 is the length of @DEV@. One occurrence is replaced, so the expected file may contain the
  // marker just once.
  want.replace(want.find("@DEV@"), 5, "/dev/ttyACM0");
  // The header and table come first and the verdict block follows directly, with no separator
  // added between them.
  EXPECT_EQ(rpHeaderAndTable("/dev/ttyACM0", r, inf) + rpVerdictBlock(inf, rpApplyRules(r, inf)), want);
}

TEST(RpVerdict, Blocks) {
  const std::string rule = std::string(76, '=') + "\n";
  // The block uses board, population and clockText, so the other fields can keep their defaults.
  rpInference inf;
  inf.board = "brontil7q";
  inf.population = "POPULATED (plugged into powered CoCo)";
  inf.clockText = "0.895 MHz (standard 0.895 MHz CoCo E/Q)";
  // Empty findings give a PASS, and a clock text that is not empty adds the CoCo Clocks line.
  EXPECT_EQ(rpVerdictBlock(inf, {}),
            rule + "RP2350B VERDICT: PASS \u2014 brontil7q (POPULATED (plugged into powered CoCo))\n"
                   "  - HI_Z Shorts:  0 bridges detected across floating GPIOs\n"
                   "  - CoCo Clocks:  0.895 MHz (standard 0.895 MHz CoCo E/Q), quadrature OK\n" +
                rule);

  inf.board = "vexa42m";
  inf.population = "UNPOPULATED";
  // Without a clock text the CoCo Clocks line must vanish entirely.
  inf.clockText = "";
  // The first inner list is problems and the second notes, so this is a PASS that carries two
  // notes.
  EXPECT_EQ(rpVerdictBlock(inf, {{}, {"n1", "n2"}}),
            rule + "RP2350B VERDICT: PASS \u2014 vexa42m (UNPOPULATED)\n"
                   "  - HI_Z Shorts:  0 bridges detected across floating GPIOs\n"
                   "  - Note:         n1\n  - Note:         n2\n" +
                rule);
  // With problems present the bridge line is dropped, problems are numbered from 1, and notes
  // follow in a shorter form.
  EXPECT_EQ(rpVerdictBlock(inf, {{"p1", "p2"}, {"n1"}}),
            rule + "RP2350B VERDICT: FAIL \u2014 vexa42m (UNPOPULATED)\nProblems discovered (2):\n"
                   "  1. p1\n  2. p2\n  Note: n1\n" +
                rule);
}

}  // namespace
