/*
 * Feeds literal report text to parseRpReport and compares the resulting records field by field,
 * with the edge cases of each line kind: META, PIN, SHORT and CPU. Each parse starts from a fresh
 * string, so the tests share no state and can run in any order. The last test leaves the parser
 * aside and checks the two role tables and the signal lookup built on them.
 */
#include "maintenance/rp2350b_report.h"

#include <gtest/gtest.h>

namespace {

// The second case shows that META need not start the line, and that burst_us=0 falls back to 28. A
// sys_mhz of 0 gets no such fallback, and 99999999999, which does not fit an int32_t, also reads
// as 0.
TEST(RpReport, MetaFieldsAndDefaults) {
  struct Case {
    const char* text;
    const char* fw;
    const char* id;
    int sysMHz, burstUs;
  };
  const Case cases[] = {
      {"META fw=vexa42m", "?", "?", 250, 28},  // no full match keeps the defaults
      {"x META fw=a id=b sys_mhz=150 burst_us=0 eq_q=1,2,3,4 eq_seq=5,6,7", "a", "b", 150, 28},
      {"META fw=a id=b sys_mhz=0 burst_us=64 eq_q=1,2,3,4 eq_seq=5,6,7", "a", "b", 0, 64},
      {"META fw=a id=b sys_mhz=99999999999 burst_us=9 eq_q=1,2,3,4 eq_seq=5,6,7", "a", "b", 0, 9},
  };
  for (const auto& c : cases) {
    rpDiagMeta m = parseRpReport(c.text).meta;
    EXPECT_EQ(m.fw, c.fw) << c.text;
    EXPECT_EQ(m.id, c.id) << c.text;
    EXPECT_EQ(m.sysMHz, c.sysMHz) << c.text;
    EXPECT_EQ(m.burstUs, c.burstUs) << c.text;
  }
  rpDiagMeta m = parseRpReport("META fw=a id=b sys_mhz=1 burst_us=2 eq_q=10,11,12,13 eq_seq=40,2,3\n"
                               "META fw=later id=c sys_mhz=9 burst_us=9 eq_q=0,0,0,0 eq_seq=0,0,0")
                     .meta;
  EXPECT_EQ(m.fw, "a");  // the first META line counts
  EXPECT_EQ(m.eqQ, (std::array<int32_t, 4>{10, 11, 12, 13}));
  EXPECT_EQ(m.eqSeq, (std::array<int32_t, 3>{40, 2, 3}));
}

// GPIO 21 appears twice and the TOGGLE line wins, so the map holds two pins, not three. Its
// oversized hz reads 0 without spoiling the rest of the line: edges is still 366.
TEST(RpReport, PinsLaterLinesReplaceAndBadNumbersReadZero) {
  rpDiagReport r = parseRpReport(
      "PIN 5 HI_Z pd=1 pu=2 lf=3 lh=4 hf=5 hh=6 edges=7 hz=8 duty=9\n"
      "PIN 21 DRV_LOW  pd=0 pu=0 lf=0 lh=0 hf=0 hh=0 edges=0 hz=0 duty=0\n"
      "PIN 21 TOGGLE   pd=0 pu=0 lf=0 lh=0 hf=0 hh=0 edges=366 hz=99999999999 duty=50\n");
  ASSERT_EQ(r.pins.size(), 2u);
  const rpDiagPin& p5 = r.pin(5);
  EXPECT_EQ(p5.cls, "HI_Z");
  EXPECT_EQ((std::array{p5.pd, p5.pu, p5.lf, p5.lh, p5.hf, p5.hh, p5.edges, p5.hz, p5.duty}),
            (std::array{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(r.pin(21).cls, "TOGGLE");
  EXPECT_EQ(r.pin(21).hz, 0);
  EXPECT_EQ(r.pin(21).edges, 366);
  EXPECT_EQ(r.pin(30).cls, "");  // not measured: the zero record
  EXPECT_EQ(r.pin(30).hz, 0);
}

// A count of 0 drops the pairs that follow it. Words without a dash are skipped, while x-y has one
// and yields 0-0. For 3-4-5 the split is at the first dash, and the remainder 4-5 is no number, so
// b is 0.
TEST(RpReport, Shorts) {
  struct Case {
    const char* text;
    std::vector<std::pair<int, int>> pairs;
  };
  const Case cases[] = {
      {"SHORT count=2 12-13 40-41", {{12, 13}, {40, 41}}},
      {"SHORT count=0 12-13", {}},
      {"SHORT count=2 12-13  junk\t40-41", {{12, 13}, {40, 41}}},
      {"SHORT count=1 x-y", {{0, 0}}},
      {"SHORT count=1 3-4-5\nPIN 3-4", {{3, 0}}},  // the rest of the line only
      {"no short line", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<int, int>> got;
    for (const auto& s : parseRpReport(c.text).shorts) got.emplace_back(s.a, s.b);
    EXPECT_EQ(got, c.pairs) << c.text;
  }
}

TEST(RpReport, CpuLine) {
  rpDiagCPU none = parseRpReport("").cpu;
  EXPECT_FALSE(none.ran || none.fffe || none.ffff || none.drvAbus || none.ctrlDrv);

  // The address and control fields are hexadecimal and get cut to their width: 1fffe becomes FFFE
  // and 10C becomes 0C.
  rpDiagCPU c = parseRpReport("CPU ran=1 drv_abus=1fffe rst_abus=FFFFFFFFF ctrl_drv=10C ctrl_val=0a fffe=1 ffff=0").cpu;
  EXPECT_TRUE(c.ran);
  EXPECT_EQ(c.drvAbus, 0xFFFE);  // low 16 bits
  EXPECT_EQ(c.rstAbus, 0);       // too long to convert
  EXPECT_EQ(c.ctrlDrv, 0x0C);    // low 8 bits
  EXPECT_EQ(c.ctrlVal, 0x0A);
  EXPECT_TRUE(c.fffe);
  EXPECT_FALSE(c.ffff);
}

TEST(RpReport, RoleTables) {
  const rpRoleTable& v = rpVexaRoles();
  const rpRoleTable& b = rpBrontilRoles();
  // One entry for each GPIO from 0 to 47 on either board.
  ASSERT_EQ(v.size(), 48u);
  ASSERT_EQ(b.size(), 48u);
  struct Case {
    const rpRoleTable& t;
    int gpio;
    const char* sig;
    const char* desc;
  };
  const Case cases[] = {
      {v, 0, "D0", "63x09E Data Bus"},
      {b, 7, "D7", "CoCo Cart Data Bus"},
      {v, 8, "AUDIO/H8", "SN76489 PWM Audio / J1-1 (17k R2 NC)"},
      {b, 9, "G_SCS#", "CoCo SCS# ($FF40-$FF5F select, CoCo out)"},
      {v, 30, "Q", "63x09E Q Clock (RP2350B out -> CPU in)"},
      {b, 28, "G_SLENB#", "CoCo Cart SLENB# (bus disable)"},
      {b, 31, "G_RESET#", "CoCo RESET# (open-drain / input)"},
      {v, 32, "A0", "63x09E Address A0"},
      {b, 47, "A15", "CoCo Cart Address A15"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.at(c.gpio).sig, c.sig) << c.gpio;
    EXPECT_EQ(c.t.at(c.gpio).desc, c.desc) << c.gpio;
  }
  EXPECT_EQ(rpSignal(v, 13), "UART0_RX");
  // GPIO 60 lies beyond the tables, so the name is made from the number.
  EXPECT_EQ(rpSignal(v, 60), "GP60");
}

}  // namespace
