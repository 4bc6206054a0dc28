/*
 * Compares the report rules, the verdict block and the display of board text with exact expected
 * strings. The report cases are put together from three fragments that give no problems when
 * joined; a case then adds, drops or alters a part to provoke a rule. Problem lists are compared
 * whole, so an extra message or a changed order fails as well.
 */
#include "maintenance/fujinet_report.h"

#include <gtest/gtest.h>

#include "maintenance/board_text.h"

namespace {

// Leaves out GPIO 8 and 9, which are checked only when reported, and has GPIO 10 at LOW, one of
// its two accepted levels.
const char* const kGoodPins = "GPIO 10 (J1-5): LOW\nGPIO 12 (J1-9): HIGH\nGPIO 13 (J1-11): HIGH\n";
const char* const kGoodMatch = "MATCH: TX=GPIO12 RX=GPIO13 baud=921600 polarity=normal\n";
// The leading spaces are deliberate input: version and MAC must be found on indented lines too.
const char* const kAdapter = "  Version: v1.3\n  MAC: 24:6F:28:A1:B2:C3\nHost slots:\n";

const char* const kNoReply =
    "No DriveWire OP_TIME reply on TX=GPIO12 RX=GPIO13 @ 921600 normal (flash ESP32 with 'make flash-fujinet' or "
    "check GPIO 12/13 wiring)";

TEST(FujinetRules, EachRuleWithItsText) {
  struct Case {
    const char* name;
    std::string report;
    std::vector<std::string> problems;
  };
  const std::string good = std::string(kGoodPins) + kGoodMatch + kAdapter;
  // Some cases show what stays silent. The inverted match comes without adapter lines yet gives
  // one problem, because adapter data waits for a good link. The short MAC has 8 of the 17
  // characters needed, so it counts as missing, and the host slots are then not judged.
  const Case cases[] = {
      {"healthy hat", good, {}},
      {"GPIO 8 and 9 floating", "GPIO 8 (J1-1): FLOAT\nGPIO 9 (J1-3): FLOAT\n" + good, {}},
      {"GPIO 8 and 9 pulled",
       "GPIO 8 (J1-1): HIGH\nGPIO 9 (J1-3): LOW\n" + good,
       {"GPIO 8 is HIGH (expected FLOAT; unbodged 17k R2 conflicts with sonderbox GPIO 8 PWM audio)",
        "GPIO 9 is LOW (expected FLOAT; unbodged 17k R1 still installed)"}},
      {"GPIO 10 missing", std::string("GPIO 12 (J1-9): HIGH\nGPIO 13 (J1-11): HIGH\n") + kGoodMatch + kAdapter,
       {"GPIO 10 (J1-5 <- R5 <- ESP32 IO22 PIN_CD) is ? (expected HIGH or LOW; hat unseated or R5 open?)"}},
      {"a later pin line replaces", good + "GPIO 12 (J1-9): FLOAT\n",
       {"GPIO 12 (J1-9 -> ESP32 IO33 UART1_RX) is FLOAT (expected HIGH pull-up; check J1-9->J2-8 solder joint)"}},
      {"pins missing, no match", "", {
           "GPIO 10 (J1-5 <- R5 <- ESP32 IO22 PIN_CD) is ? (expected HIGH or LOW; hat unseated or R5 open?)",
           "GPIO 12 (J1-9 -> ESP32 IO33 UART1_RX) is ? (expected HIGH pull-up; check J1-9->J2-8 solder joint)",
           "GPIO 13 (J1-11 <- ESP32 IO21 UART1_TX) is ? (expected idle HIGH; check IO13<->IO21 bodge on 18m, "
           "J1-11->J3-15 bodge on 17k, or ESP32 firmware)",
           kNoReply}},
      {"good match after a slow one",
       std::string(kGoodPins) + "MATCH: TX=GPIO12 RX=GPIO13 baud=115200 polarity=normal\n" + kGoodMatch + kAdapter, {}},
      {"inverted only, adapter lines missing", std::string(kGoodPins) +
           "MATCH: TX=GPIO12 RX=GPIO13 baud=921600 polarity=inverted\nMATCH: TX=GPIO13 RX=GPIO12 baud=1 polarity=x\n",
       {"FujiNet answered on TX=GPIO12 RX=GPIO13 baud=921600 polarity=inverted, but sonderbox requires TX=GPIO12 "
        "RX=GPIO13 baud=921600 polarity=normal (run 'make flash-fujinet')"}},
      {"numbers compare as text", std::string(kGoodPins) + "MATCH: TX=GPIO012 RX=GPIO13 baud=921600 polarity=normal\n" +
           kAdapter,
       {"FujiNet answered on TX=GPIO012 RX=GPIO13 baud=921600 polarity=normal, but sonderbox requires TX=GPIO12 "
        "RX=GPIO13 baud=921600 polarity=normal (run 'make flash-fujinet')"}},
      {"MAC missing", std::string(kGoodPins) + kGoodMatch + "Version: v1\nMAC: 24:6F:28\nHost slots:\n",
       {"OP_FUJI GetAdapterConfig failed (check FujiNet firmware version / OP_DWINIT framing)"}},
      {"version only mid-line", std::string(kGoodPins) + kGoodMatch + "x Version: v1\nMAC: 24:6F:28:A1:B2:C3\nHost slots:",
       {"OP_FUJI GetAdapterConfig failed (check FujiNet firmware version / OP_DWINIT framing)"}},
      {"host slots missing", std::string(kGoodPins) + kGoodMatch + "Version: v1\nMAC: 24:6F:28:A1:B2:C3\n",
       {"OP_FUJI ReadHostSlots failed (LittleFS storage missing? Run 'make flash-fujinet')"}},
  };
  // Only the problems are compared here; the version and MAC have their own test below.
  for (const auto& c : cases) EXPECT_EQ(judgeFujinetReport(c.report).problems, c.problems) << c.name;
}

TEST(FujinetRules, FirstVersionAndMac) {
  // The first of each wins, and a MAC may follow its colon without a space. This report has no
  // pins and no match, so both values are read even when the link rules fail.
  fnFindings f = judgeFujinetReport("Version: a\n Version: b\nMAC:aa:bb:cc:dd:ee:ff\nMAC: 11:22:33:44:55:66\n");
  EXPECT_EQ(f.version, "a");
  EXPECT_EQ(f.mac, "aa:bb:cc:dd:ee:ff");
}

TEST(FujinetVerdict, Blocks) {
  const std::string rule = std::string(72, '=') + "\n";
  // The braces fill problems, version and mac in the order the struct declares them.
  EXPECT_EQ(fujinetVerdictBlock({{}, "v1.3", "24:6F:28:A1:B2:C3"}),
            rule +
                "SONDERBOX VERDICT: PASS \u2014 This FujiNet hat IS expected to work with sonderbox!\n"
                "  - Hardware:     GPIO 12/13 @ 921600 normal\n"
                "  - FujiNet FW:   v1.3  (MAC 24:6F:28:A1:B2:C3)\n"
                "  - Audio/GPIO 8: clear (GPIO 8/9 floating, no SN76489 PWM conflict)\n"
                "  - UART0 link:   TX=GPIO12 (IO33) / RX=GPIO13 (IO21), 921600 baud, normal\n" +
                rule);
  // Empty findings pass, with both values shown as unknown: the block looks only at the problem
  // list and does no judging of its own.
  EXPECT_NE(fujinetVerdictBlock({}).find("  - FujiNet FW:   unknown  (MAC unknown)\n"), std::string::npos);
  // Numbering starts at 1, and a FAIL block carries no hardware, version or MAC lines.
  EXPECT_EQ(fujinetVerdictBlock({{"a", "b"}, "", ""}),
            rule +
                "SONDERBOX VERDICT: FAIL \u2014 This FujiNet hat is NOT expected to work with sonderbox!\n"
                "Problems discovered (2):\n  1. a\n  2. b\n" +
                rule);
}

TEST(BoardText, ControlBytesShowAsHexButLinesAndTabsStay) {
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The NUL case gives its length, 5, because the literal would otherwise end at the NUL. "\x9b"
  // and "2J" are separate literals since 2 would be read as another hex digit. A CR stays only
  // directly before an LF: in "a\r\r\nb\n\r" the first and last show as \x0d and the middle pair
  // is kept. Valid UTF-8 is kept except for C1 controls: c2 9b shows as two hex bytes, while the
  // no-break space, c2 a0, passes through.
  const Case cases[] = {
      {"plain text, tab and line end", "plain\ttext\n", "plain\ttext\n"},
      {"ESC and BEL", "\x1b[2J\x1b]0;owned\x07", "\\x1b[2J\\x1b]0;owned\\x07"},
      {"NUL and backspace", std::string("a\0b\bc", 5), "a\\x00b\\x08c"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"C1 raw", "\x9b" "2J \x9d", "\\x9b2J \\x9d"},
      {"C1 as UTF-8", "\xc2\x9b" "2J \xc2\x80\xc2\x9f", "\\xc2\\x9b2J \\xc2\\x80\\xc2\\x9f"},
      {"invalid UTF-8, cut short before a line end", "\xff \xe2\x80\n", "\\xff \\xe2\\x80\n"},
      {"CR LF kept as a pair", "one\r\ntwo\r\n", "one\r\ntwo\r\n"},
      {"lone CR", "50%\rdone\r", "50%\\x0ddone\\x0d"},
      {"CR before a pair, LF before a CR", "a\r\r\nb\n\r", "a\\x0d\r\nb\n\\x0d"},
      {"printable UTF-8 kept", "ok \u2014 caf\u00e9 \u00a0\n", "ok \u2014 caf\u00e9 \u00a0\n"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ShowBoardText(c.in), c.out) << c.name;
}

}  // namespace
