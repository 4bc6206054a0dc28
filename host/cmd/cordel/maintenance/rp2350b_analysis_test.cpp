/*
 * Checks the board inference and the printed text from end to end. Small helpers build raw report
 * lines, parseRpReport turns them into a report, and inferRpBoard and rpHeaderAndTable work on the
 * result. A change to the line patterns in the parser can therefore fail these tests too. Just the
 * pin detail test skips the parser and fills in the struct by hand.
 */
#include "maintenance/rp2350b_analysis.h"

#include <gtest/gtest.h>

#include "core/format.h"

namespace {

using core::Format;

// The six pull and impulse values are fixed and all different, so a swapped field shows up in the
// output. The field order and spacing must match the parser's pin pattern, or the line is skipped
// without an error. The newline at the end lets calls be joined.
std::string Pin(int gpio, const char* cls, int hz = 0, int duty = 0, int edges = 0) {
  return Format("PIN %d %s pd=1 pu=2 lf=3 lh=4 hf=5 hh=6 edges=%d hz=%d duty=%d\n", gpio, cls, edges, hz, duty);
}

// TOGGLE is not a driven class, so a frequency out of range cannot pass for steadily driven pins.
std::string Clocks(int hz21, int hz22) { return Pin(21, "TOGGLE", hz21) + Pin(22, "TOGGLE", hz22); }

// Names vexa42m as the firmware, so a case that expects brontil7q proves that the pins outweigh
// the name.
const char* const kMeta = "META fw=vexa42m id=X sys_mhz=250 burst_us=28 eq_q=0,0,0,0 eq_seq=0,0,0\n";

TEST(RpInference, BoardPopulationAndClockText) {
  struct Case {
    std::string report;
    const char* board;
    const char* population;
    const char* clockText;
  };
  const char* plugged = "POPULATED (plugged into powered CoCo)";
  // The cases follow the order in which the evidence is weighed. 300000 and 4500000 Hz are the
  // ends of the accepted range; with 4500001 on one pin the clocks do not count as running, and
  // ran=0 leaves the board ambiguous. DRV_LOW with PULLUP fails because both pins must be driven.
  // The CPU cases then go from full (0C) to partial (04) to empty (00).
  const Case cases[] = {
      {Clocks(894000, 896000), "brontil7q", plugged, "0.895 MHz (standard 0.895 MHz CoCo E/Q)"},
      {Clocks(1790000, 1790000), "brontil7q", plugged, "1.790 MHz (double-speed 1.790 MHz CoCo E/Q)"},
      {Clocks(2860000, 2860000), "brontil7q", plugged, "2.860 MHz (2.86 MHz high-speed E/Q)"},
      {Clocks(2000000, 2000000), "brontil7q", plugged, "2.000 MHz"},
      {Clocks(4500000, 4500000), "brontil7q", plugged, "4.500 MHz"},
      {Clocks(300000, 300000), "brontil7q", plugged, "0.300 MHz"},
      {Clocks(4500001, 4500000) + "CPU ran=0 drv_abus=0 rst_abus=0 ctrl_drv=0 ctrl_val=0 fffe=0 ffff=0",
       "vexa42m", "AMBIGUOUS (check pin table below)", ""},
      {Pin(21, "DRV_LOW") + Pin(22, "DRV_HIGH"), "brontil7q",
       "UNPOPULATED / UNPLUGGED (CoCo absent; Schmitt triggers stiffly driving GP21=DRV_LOW, GP22=DRV_HIGH)", ""},
      {Pin(21, "DRV_LOW") + Pin(22, "PULLUP"), "vexa42m", "AMBIGUOUS (check pin table below)", ""},
      {"CPU ran=1 drv_abus=FFFF rst_abus=0 ctrl_drv=0C ctrl_val=0 fffe=1 ffff=1", "vexa42m",
       "POPULATED (63x09E / 6809E CPU installed in 40-pin socket)", ""},
      {"CPU ran=1 drv_abus=FFFF rst_abus=0 ctrl_drv=04 ctrl_val=0 fffe=1 ffff=1", "vexa42m",
       "PARTIALLY POPULATED / SOCKET FAULT (drv_abus=0xFFFF, ctrl_drv=0x4)", ""},
      {"CPU ran=1 drv_abus=0 rst_abus=0 ctrl_drv=00 ctrl_val=0 fffe=0 ffff=0", "vexa42m",
       "UNPOPULATED (40-pin 63x09E socket empty \u2014 fresh out of the box)", ""},
  };
  for (const auto& c : cases) {
    rpInference inf = inferRpBoard(parseRpReport(std::string(kMeta) + c.report), "");
    EXPECT_EQ(inf.board, c.board) << c.report;
    EXPECT_EQ(inf.population, c.population) << c.report;
    EXPECT_EQ(inf.clockText, c.clockText) << c.report;
    // Comparing addresses is enough, since each table is a single static object.
    EXPECT_EQ(inf.roles, inf.board == std::string("brontil7q") ? &rpBrontilRoles() : &rpVexaRoles());
  }
}

// The reports hold no pin or CPU line, so the firmware name alone decides. "other" is kept as the
// board name yet gets the Vexa table, while "brontil7q" gets its own.
TEST(RpInference, AmbiguousBoardIsTheFirmwareName) {
  for (const char* fw : {"other", "brontil7q"}) {
    rpInference inf = inferRpBoard(parseRpReport(Format("META fw=%s id=X sys_mhz=250 burst_us=28 "
                                                        "eq_q=0,0,0,0 eq_seq=0,0,0",
                                                        fw)),
                                   "");
    EXPECT_EQ(inf.board, fw);
    EXPECT_EQ(inf.population, "AMBIGUOUS (check pin table below)");
    EXPECT_EQ(inf.roles, inf.board == "brontil7q" ? &rpBrontilRoles() : &rpVexaRoles());
  }
}

TEST(RpTable, PinDetailFormats) {
  struct Case {
    int hz, duty, edges;
    const char* detail;
  };
  // Covers both sides of each change of format: 0 and a negative value give the impulse form, 999
  // and 1000 part Hz from kHz, and 999999 and 1000000 part kHz from MHz. 999999 shows as 1000.0
  // kHz because the unit is picked before rounding.
  const Case cases[] = {
      {0, 0, 0, "pd=1 pu=2  |  L:3->4  H:5->6"},
      {-5, 0, 0, "pd=1 pu=2  |  L:3->4  H:5->6"},
      {999, 5, 2, "    999 Hz   duty= 5%  (burst_edges=2)"},
      {1000, 50, 4, "    1.0 kHz  duty=50%  (burst_edges=4)"},
      {999999, 50, 4, " 1000.0 kHz  duty=50%  (burst_edges=4)"},
      {1000000, 50, 366, "  1.000 MHz  duty=50%  (burst_edges=366)"},
  };
  for (const auto& c : cases) {
    // Filled by position, so this depends on the member order of rpDiagPin: class, six samples,
    // edges, frequency, duty.
    rpDiagPin p{"X", 1, 2, 3, 4, 5, 6, c.edges, c.hz, c.duty};
    EXPECT_EQ(rpPinDetail(p), c.detail) << c.hz;
  }
}

// The header lines that depend on one part of the report.
TEST(RpTable, HeaderLines) {
  struct Case {
    std::string report;
    std::string label;
    std::string line;
  };
  // "META fw=x" lacks the other fields, so the whole line is ignored and the defaults show: "?"
  // for the names, 250 MHz, and a burst rate of 36.6. burst_us=0 keeps that same default, while 16
  // gives 1024 / 16 = 64.0. eq_q=1,2,3,4 prints 11=4 before 10=3, as the states are shown out of
  // index order. A hat case without a GP10 line ends in "GP10=".
  const Case cases[] = {
      {"META fw=x", "", "  Pico ID:       ?   Flash Label: (none)\n"},
      {"", "p=1,b=vexa", "  Pico ID:       ?   Flash Label: p=1,b=vexa\n"},
      {"META fw=x", "", "  Firmware:      ?   (clk_sys=250 MHz, impulse=2 cyc = 8.0 ns, burst=36.6 MSa/s)\n"},
      {"META fw=v id=i sys_mhz=150 burst_us=0 eq_q=0,0,0,0 eq_seq=0,0,0", "",
       "  Firmware:      v   (clk_sys=150 MHz, impulse=1 cyc = 6.7 ns, burst=36.6 MSa/s)\n"},
      {"META fw=v id=i sys_mhz=0 burst_us=16 eq_q=0,0,0,0 eq_seq=0,0,0", "",
       "  Firmware:      v   (clk_sys=0 MHz, impulse=1 cyc = ? ns, burst=64.0 MSa/s)\n"},
      {"META fw=v id=i sys_mhz=250 burst_us=28 eq_q=1,2,3,4 eq_seq=40,5,6\n" + Clocks(894000, 896000), "",
       "  E/Q Clocks:    GP21(EBAR)=0.8940 MHz (0%), GP22(QBAR)=0.8960 MHz (0%) \u2014 "
       "0.895 MHz (standard 0.895 MHz CoCo E/Q)\n"
       "  Quadrature:    states 00=1 01=2 11=4 10=3 | steps fwd=40 rev=5 diag=6\n"},
      {"", "", "  FujiNet Hat:   not detected (GPIO 10/12/13 High-Z)\n"},
      {Pin(10, "DRV_LOW") + Pin(12, "WK_PU") + Pin(13, "DRV_HIGH"), "",
       "  FujiNet Hat:   DETECTED (GP12=WK_PU, GP13=DRV_HIGH <- ESP32 IO21, WiFi CD# asserted via R5 1K)\n"},
      {Pin(10, "HI_Z") + Pin(12, "DRV_HIGH") + Pin(13, "DRV_HIGH"), "",
       "  FujiNet Hat:   DETECTED (GP12=DRV_HIGH, GP13=DRV_HIGH <- ESP32 IO21, GP10=HI_Z)\n"},
      {Pin(12, "PULLUP") + Pin(13, "DRV_HIGH"), "",
       "  FujiNet Hat:   DETECTED (GP12=PULLUP, GP13=DRV_HIGH <- ESP32 IO21, GP10=)\n"},
      {Pin(10, "PULLUP") + Pin(12, "HI_Z") + Pin(13, "HI_Z"), "",
       "  FujiNet Hat:   POWERED HAT WITH IDLE/UNBODGED TX (GP10=PULLUP, GP13=HI_Z \u2014 check 18m IO13<->IO21 "
       "bodge or ESP32 FW)\n"},
      {Pin(10, "PULLUP") + Pin(13, "DRV_LOW"), "", "  FujiNet Hat:   not detected (GPIO 10/12/13 High-Z)\n"},
      {"CPU ran=1 drv_abus=0 rst_abus=0 ctrl_drv=0 ctrl_val=0 fffe=0 ffff=0", "",
       "  63x09E Probe:  socket empty (0/16 addr & 0/4 status lines driven under E/Q clock)\n"},
      {"CPU ran=1 drv_abus=FFFF rst_abus=0 ctrl_drv=0F ctrl_val=0 fffe=1 ffff=1", "",
       "  63x09E Probe:  16/16 addr + 4/4 ctrl/status driven under E/Q clock; RESET vector fetch: YES ($FFFE -> "
       "$FFFF)\n"},
      {"CPU ran=1 drv_abus=00F0 rst_abus=0 ctrl_drv=FF ctrl_val=0 fffe=1 ffff=0", "",
       "  63x09E Probe:  4/16 addr + 8/4 ctrl/status driven under E/Q clock; RESET vector fetch: NO ($FFFE=true, "
       "$FFFF=false)\n"},
  };
  for (const auto& c : cases) {
    rpDiagReport r = parseRpReport(c.report);
    std::string out = rpHeaderAndTable("/dev/x", r, inferRpBoard(r, c.label));
    // Looks for the text anywhere in the output, so a case stays valid when other header lines
    // change.
    EXPECT_NE(out.find(c.line), std::string::npos) << c.report << "\n" << out;
  }
  // Without running clocks and without the CPU test there are no clock or probe lines.
  std::string out = rpHeaderAndTable("/dev/x", parseRpReport(kMeta), inferRpBoard(parseRpReport(kMeta), ""));
  EXPECT_EQ(out.find("E/Q Clocks"), std::string::npos);
  EXPECT_EQ(out.find("63x09E Probe"), std::string::npos);
}

TEST(RpTable, RowsOnlyForMeasuredGpiosInNumberOrder) {
  // Given out of order on purpose: the report's map sorts by number, and 48 lies past the last
  // GPIO and must not be printed.
  std::string text = Pin(47, "HI_Z") + Pin(3, "DRV_HIGH", 1500, 33, 9) + Pin(48, "HI_Z");
  rpDiagReport r = parseRpReport(text);
  // With no META line the board is the default name, which selects the Vexa table; that is where
  // D3 and A15 (47 - 32) come from.
  std::string out = rpHeaderAndTable("/dev/x", r, inferRpBoard(r, ""));
  const std::string head =
      "\n  GPIO  Signal     State      Freq / Pull & Impulse (pd,pu | L:fast->20us | H:fast->20us)  Description\n"
      "  ----  ---------  ---------  -----------------------------------------------------------  -----------\n";
  const std::string rows =
      "   03   D3         DRV_HIGH       1.5 kHz  duty=33%  (burst_edges=9)                       63x09E Data Bus\n"
      "   47   A15        HI_Z       pd=1 pu=2  |  L:3->4  H:5->6                                 63x09E Address A15\n"
      "\n";
  // Searching for the heading and the rows as one string also proves that no row comes before 3,
  // between the two, or after 47, where an empty line must follow.
  EXPECT_NE(out.find(head + rows), std::string::npos) << out;
}

}  // namespace
