/*
 * Feeds the tracer made-up bus cycles and compares the lines it prints. Bus builds the records of
 * an SWI2 or an RTI and numbers them from 100, which is where the cycle numbers in the expected
 * texts come from. Its text() empties the output as it reads, so an expectation sees just the
 * lines since the last call. The formatting tests at the end use a tracer or its functions
 * directly, with no cycles at all.
 */
#include "quorlbench/os9_tracer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A cycle record without its number, which Bus::run supplies.
struct Rec {
  uint8_t kind;
  uint16_t addr;
  uint8_t data;
};

// The bus cycles of the 6809 and the OS-9 kernel around system calls.
class Bus {
 public:
  // The tracer keeps the address of out, so out must be declared before it and outlive it.
  explicit Bus(std::vector<uint8_t> ram = std::vector<uint8_t>(65536, 0)) : out(-1), tracer(&out, ram) {}

  void run(std::initializer_list<Rec> recs) {
    for (const Rec& r : recs) tracer.OnCycle(r.kind, r.addr, r.data, cycle++);
  }
  // SWI2 at pc with the call number after it; frame in stack order, pushed
  // below sp; then the vector reads and the first fetch of the handler.
  void swi2(uint16_t pc, uint8_t num, uint16_t sp, std::array<uint8_t, 12> frame) {
    // The tracer reports the cycle of the first record here, the 0x10 prefix.
    run({{0x01, pc, 0x10}, {0x02, uint16_t(pc + 1), 0x3F}, {0x03, uint16_t(pc + 2), num}, {0x00, 0xFFFF, 0}});
    // PC goes first and CC last, from sp-1 down to sp-12: with sp at 0x7F00, from 0x7EFF to
    // 0x7EF4.
    for (int i = 11; i >= 0; --i) run({{0x04, uint16_t(sp - 12 + i), frame[i]}});
    run({{0x23, 0xFFF4, 0xE0}, {0x23, 0xFFF5, 0x00}, {0x00, 0xFFFF, 0}, {0x01, 0xE000, 0x34}});
  }
  // RTI at pc pulling the frame from sp (bytes as given).
  void rti(uint16_t pc, uint16_t sp, std::vector<uint8_t> pulled) {
    // The read at pc+1 is the one the tracer has to skip before the first pull.
    run({{0x01, pc, 0x3B}, {0x02, uint16_t(pc + 1), 0x00}, {0x00, 0xFFFF, 0}});
    // The first byte decides how many are awaited: with bit 7 set the caller must give twelve,
    // else three.
    for (size_t i = 0; i < pulled.size(); ++i) run({{0x03, uint16_t(sp + i), pulled[i]}});
    run({{0x00, 0xFFFF, 0}});
  }
  std::string text() {
    std::string t = out.Text();
    out.Clear();
    return t;
  }

  LabOut out;
  Os9Tracer tracer;
  uint64_t cycle = 100;
};

// CC A B DP X Y U PC.
std::array<uint8_t, 12> frame(uint8_t cc, uint8_t a, uint8_t b, uint16_t x, uint16_t y, uint16_t u, uint16_t pc) {
  return {cc, a, b, 0, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), uint8_t(u >> 8), uint8_t(u),
          uint8_t(pc >> 8), uint8_t(pc)};
}
std::vector<uint8_t> pulls(std::array<uint8_t, 12> f) { return {f.begin(), f.end()}; }

std::vector<uint8_t> ramWith(uint16_t at, const char* s) {
  std::vector<uint8_t> ram(65536, 0);
  // No terminator is copied; the zeros around the text end it.
  std::memcpy(ram.data() + at, s, std::strlen(s));
  return ram;
}

TEST(Os9Tracer, OpenWithItsPathnameAndTheReturnedPath) {
  Bus bus(ramWith(0x3000, "/dd/x\r"));
  // The pushed PC is the SWI2 address plus 3, as the tracer's lookup expects.
  bus.swi2(0x2021, 0x84, 0x7F00, frame(0x80, 0x01, 0x00, 0x3000, 0, 0, 0x2024));
  EXPECT_EQ(bus.text(), "i SWI2 _1_ #100 at $2021: $84 = I$Open ( A=access_mode=$01, X=$pathname=$3000=\"/dd/x\" )\n");
  EXPECT_EQ(bus.tracer.PendingCount(), 1u);
  uint64_t at = bus.cycle;
  // The stack starts twelve bytes lower than at the call, where the push left CC.
  bus.rti(0xE100, 0x7F00 - 12, pulls(frame(0x80, 0x03, 0x00, 0x3005, 0, 0, 0x2024)));
  EXPECT_EQ(bus.text(), "i RTI  _1_ #" + std::to_string(at) +
                            " returning to SWI2 $84 (I$Open): ( RA=path=$03, RX=$after_pathname=$3005 )\n");
  EXPECT_EQ(bus.tracer.PendingCount(), 0u);
}

TEST(Os9Tracer, ThePathnameIsReadFromWhatTheGuestWrote) {
  Bus bus;
  // Three records run before the SWI2, which therefore starts at cycle 103.
  bus.run({{0x04, 0x3000, 'a'}, {0x04, 0x3001, 'b' | 0x80}, {0x00, 0x3002, 'z'}});
  bus.swi2(0x2021, 0x87, 0x7F00, frame(0x80, 0, 0, 0x3000, 0, 0, 0x2024));
  EXPECT_EQ(bus.text(), "i SWI2 _1_ #103 at $2021: $87 = I$Delete ( X=$pathname=$3000=\"ab\" )\n");
}

TEST(Os9Tracer, ExitAndChainNeverReturn) {
  Bus bus;
  // The first call has its whole text checked, the second just its serial number, which goes on
  // counting after a call that doesn't return.
  bus.swi2(0x2021, 0x06, 0x7F00, frame(0x80, 0, 0x05, 0, 0, 0, 0x2024));
  EXPECT_EQ(bus.text(), "i SWI2 _1_ #100 at $2021: $06 = F$Exit ( B=exit_status=$05 ) (never returns)\n");
  bus.swi2(0x2040, 0x05, 0x7F00, frame(0x80, 0x11, 0x02, 0x3000, 0x10, 0x20, 0x2043));
  EXPECT_NE(bus.text().find("i SWI2 _2_ #"), std::string::npos);
  EXPECT_EQ(bus.tracer.PendingCount(), 0u);
}

TEST(Os9Tracer, ErrorReturns) {
  struct Case {
    uint8_t b;
    const char* text;
  } cases[] = {
      {0xD6, "ERROR $D6 (214.) E$FNA: File Not Accesible"},
      {0xBC, "ERROR $BC (188.)"},
  };
  for (const auto& c : cases) {
    Bus bus;
    bus.swi2(0x2021, 0x84, 0x7F00, frame(0x80, 0x01, 0x00, 0x3000, 0, 0, 0x2024));
    // Throws away the line of the call, so that the next text holds the RTI alone.
    bus.text();
    uint64_t at = bus.cycle;
    // CC 0x81 has the carry set, which makes B an error code. 0xD6 has a name and a description,
    // 0xBC neither.
    bus.rti(0xE100, 0x7F00 - 12, pulls(frame(0x81, 0x01, c.b, 0x3000, 0, 0, 0x2024)));
    EXPECT_EQ(bus.text(), "i RTI  _1_ #" + std::to_string(at) + " returning to SWI2 $84 (I$Open): " + c.text + "\n");
  }
}

TEST(Os9Tracer, RtiWithoutAPendingCallAndFirqFrames) {
  Bus bus;
  uint64_t at = bus.cycle;
  bus.rti(0xE100, 0x7000, pulls(frame(0x80, 0, 0, 0, 0, 0, 0x4567)));
  EXPECT_EQ(bus.text(), "i RTI      #" + std::to_string(at) + " returning from interrupt to $4567\n");
  at = bus.cycle;
  // CC 0x04 has bit 7 clear, so the frame ends after three bytes and the PC is 0x1234.
  bus.rti(0xE200, 0x7000, {0x04, 0x12, 0x34});
  EXPECT_EQ(bus.text(), "i RTI      #" + std::to_string(at) + " returning from FIRQ to $1234\n");
}

TEST(Os9Tracer, AnInterruptedPushIsDropped) {
  Bus bus;
  bus.run({{0x01, 0x2021, 0x10}, {0x02, 0x2022, 0x3F}, {0x03, 0x2023, 0x84}, {0x00, 0xFFFF, 0}});
  for (int i = 0; i < 5; ++i) bus.run({{0x04, uint16_t(0x7EFF - i), 0}});
  // This fetch comes after five pushes. The seven that follow would make twelve, and print a call,
  // if the first five were still counted.
  bus.run({{0x01, 0x2100, 0x12}});
  for (int i = 0; i < 7; ++i) bus.run({{0x04, uint16_t(0x7EFA - i), 0}});
  EXPECT_EQ(bus.text(), "");
  EXPECT_EQ(bus.tracer.PendingCount(), 0u);
  // A prefix not followed by SWI2 at the next address starts nothing either.
  bus.run({{0x01, 0x2200, 0x10}, {0x02, 0x2202, 0x3F}, {0x03, 0x2203, 0x84}});
  // The 0x3F was at 0x2202 and not at 0x2201, so these twelve writes belong to no call.
  for (int i = 0; i < 12; ++i) bus.run({{0x04, uint16_t(0x7EFF - i), 0}});
  EXPECT_EQ(bus.text(), "");
}

TEST(Os9Tracer, AReturnOnASharedStackPairsWithTheLatestCall) {
  Bus bus;
  // Both calls leave their frame at 0x7EF4 and differ in the key by their SWI2 address alone.
  bus.swi2(0x2021, 0x89, 0x7F00, frame(0x80, 0x01, 0, 0x3000, 0x10, 0, 0x2024));
  bus.swi2(0x2051, 0x8A, 0x7F00, frame(0x80, 0x01, 0, 0x3000, 0x10, 0, 0x2054));
  bus.text();
  // The kernel changed the return address: no key matches, the stack does.
  bus.rti(0xE100, 0x7F00 - 12, pulls(frame(0x80, 0, 0, 0, 0x10, 0, 0x3000)));
  std::string t = bus.text();
  EXPECT_NE(t.find("i RTI  _2_ #"), std::string::npos) << t;
  EXPECT_NE(t.find("(I$Write): ( RY=actual_num_bytes=$0010 )"), std::string::npos) << t;
  // The first call stays pending, as the RTI took the one with the higher serial.
  EXPECT_EQ(bus.tracer.PendingCount(), 1u);
}

TEST(Os9Tracer, CallTexts) {
  std::vector<uint8_t> ram = ramWith(0x3000, "dir,x");
  LabOut out(-1);
  Os9Tracer t(&out, ram);
  QbRegs r{};
  r.A = 0x12;
  r.B = 0xD8;
  // D is set by hand, since nothing in QbRegs ties it to A and B.
  r.D = 0x12D8;
  r.X = 0x3000;
  r.Y = 0x4000;
  r.U = 0x5000;
  EXPECT_EQ(t.FormatCall(0x08, nullptr, r), "$08 = UNKNOWN ( D=$12D8, X=$3000, Y=$4000, U=$5000 )");
  // B is 0xD8 here and in F$CmpNam below, but just this call's B is an error number, so the name
  // is added here alone.
  EXPECT_EQ(t.FormatCall(0x0F, Os9ApiCallOf(0x0F), r), "$0F = F$PErr ( B=errnum=$D8=E$PNNF )");
  EXPECT_EQ(t.FormatCall(0x04, Os9ApiCallOf(0x04), r), "$04 = F$Wait ( )");
  EXPECT_EQ(t.FormatCall(0x11, Os9ApiCallOf(0x11), r),
            "$11 = F$CmpNam ( B=name1_length=$D8, X=$name1=$3000=\"dir\", Y=$name2=$4000=\"\" )");
  EXPECT_EQ(t.FormatCall(0x07, Os9ApiCallOf(0x07), r), "$07 = F$Mem ( D=num_bytes_wanted=$12D8 )");
  // A known call with no returned registers prints ok, while an unknown one lists what it got.
  EXPECT_EQ(Os9Tracer::FormatOs9Return(Os9ApiCallOf(0x8F), r), "( ok )");
  EXPECT_EQ(Os9Tracer::FormatOs9Return(nullptr, r), "( RD=$12D8, RX=$3000, RY=$4000, RU=$5000 )");
  r.CC = 0x01;
  // With the carry set, a zero in B is still reported as an error, without a name.
  r.B = 0x00;
  EXPECT_EQ(Os9Tracer::FormatOs9Return(Os9ApiCallOf(0x8F), r), "ERROR $00 (0.)");
}

TEST(Os9Tracer, StringsFromRam) {
  std::vector<uint8_t> ram(65536, 0);
  auto put = [&](uint32_t at, std::vector<uint8_t> b) { std::copy(b.begin(), b.end(), ram.begin() + at); };
  put(0x100, {'a', 'b', 'c' | 0x80, 'd'});
  put(0x200, std::vector<uint8_t>(30, 'z'));
  put(0x300, {'a', ' ', 'b'});
  // The text runs up to the last byte of memory, where the read must stop.
  put(0xFFFE, {'y', 'z'});
  LabOut out(-1);
  Os9Tracer t(&out, ram);
  EXPECT_EQ(t.FormatOs9StringFromRam(0x100), "abc");
  EXPECT_EQ(t.FormatOs9StringFromRam(0x200), std::string(20, 'z'));
  EXPECT_EQ(t.FormatOs9StringFromRam(0x300), "a");
  EXPECT_EQ(t.FormatOs9StringFromRam(0xFFFE), "yz");
}

TEST(QbFormatCC, LettersOfTheSetBits) {
  // 0x85 is 1000 0101, which sets the first, sixth and eighth letters.
  EXPECT_EQ(qbFormatCC(0x85), "E....Z.C");
  EXPECT_EQ(qbFormatCC(0x00), "........");
  EXPECT_EQ(qbFormatCC(0xFF), "EFHINZVC");
  EXPECT_EQ(qbFormatCC(0x50), ".F.I....");
}

}  // namespace
