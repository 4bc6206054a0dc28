/*
 * Checks the two RAM mirrors through their public calls: register writes that are redirected or
 * dropped, SAM bits set by address, 64K wrapping, the process tag and the dump format. Tables of
 * pokes are run against fresh mirrors and read back. Options and SamBits live outside the mirrors,
 * so the fixture resets them around each test.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "coco1_ram.h"
#include "coco3_ram.h"
#include "core/exit.h"
#include "core/log.h"
#include "options.h"

namespace {

using Pokes = std::vector<std::pair<uint32_t, uint8_t>>;
using Bytes = std::vector<std::pair<uint32_t, uint8_t>>;  // (address, expected byte)

class RamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOptionsToDefaults();
    SamBits = 0;
  }
  void TearDown() override {
    ResetOptionsToDefaults();
    SamBits = 0;
  }
};

void Apply(Rammer& ram, const Pokes& pokes) {
  for (auto [a, d] : pokes) ram.Poke1(a, d);
}

// Both models see PIA1 and the SAM the same way when read back through the CPU's map.
std::vector<std::pair<const char*, std::shared_ptr<Rammer>>> BothModels() {
  // New mirrors on each call, so bytes poked by one case cannot reach the next.
  return {{"coco1", std::make_shared<Coco1Ram>()}, {"coco3", std::make_shared<Coco3Ram>()}};
}

// Even addresses from $FF22 to $FF3E act as the data register $FF22 and odd ones as the control
// register $FF23. Bit 2 of the last control byte decides whether a data write is stored or
// dropped. Reads are not folded, so an image address still reads 0 after its write has landed at
// the real register.
TEST_F(RamTest, Pia1PortBFoldAndDataDirection) {
  struct Case {
    const char* name;
    Pokes pokes;
    Bytes want;  // logical address, byte read back with Peek1
  };
  // In the case that keeps the earlier byte, control $30 has bit 2 clear, so the $77 sent to $FF2A
  // is dropped and $11 stays at $FF22. Before any control write, data is stored.
  const Case cases[] = {
      {"image of $FF22 before any control write lands at $FF22", {{0xFF26, 0x12}}, {{0xFF22, 0x12}, {0xFF26, 0x00}}},
      {"$FF23 = 0 selects the direction register: $FF22 write dropped",
       {{0xFF23, 0x00}, {0xFF22, 0x55}},
       {{0xFF22, 0x00}, {0xFF23, 0x00}}},
      {"control written through an image is stored at $FF23 and reselects data",
       {{0xFF23, 0x00}, {0xFF27, 0x04}, {0xFF22, 0x55}},
       {{0xFF22, 0x55}, {0xFF23, 0x04}, {0xFF27, 0x00}}},
      {"highest image $FF3E with bit 2 set is stored", {{0xFF3F, 0x34}, {0xFF3E, 0x9A}}, {{0xFF22, 0x9A}, {0xFF23, 0x34}, {0xFF3E, 0}}},
      {"drop keeps the earlier data byte", {{0xFF22, 0x11}, {0xFF23, 0x30}, {0xFF2A, 0x77}}, {{0xFF22, 0x11}}},
      {"port A registers are stored where written, not folded",
       {{0xFF20, 0x01}, {0xFF24, 0x02}, {0xFF25, 0x03}},
       {{0xFF20, 0x01}, {0xFF24, 0x02}, {0xFF21, 0x00}, {0xFF25, 0x03}}},
      {"address above 64K is masked first", {{0x1FF26, 0x66}}, {{0xFF22, 0x66}, {0xFF26, 0x00}}},
      {"neighbours of the PIA1 range are plain", {{0xFF1F, 0x42}, {0xFF40, 0x43}}, {{0xFF1F, 0x42}, {0xFF40, 0x43}}},
  };
  for (const auto& c : cases) {
    for (auto& [model, ram] : BothModels()) {
      SCOPED_TRACE(std::string(model) + ": " + c.name);
      Apply(*ram, c.pokes);
      for (auto [a, want] : c.want) EXPECT_EQ(ram->Peek1(a), want) << std::hex << a;
    }
  }
}

// The offset from $FFC0 halved gives the bit, and an odd address sets it while an even one clears
// it. $FFD5 is offset 21, so it sets bit 10, $0400. The data byte plays no part.
TEST_F(RamTest, SamControlPairs) {
  struct Case {
    const char* name;
    uint32_t before;
    Pokes pokes;
    uint32_t after;
  };
  const Case cases[] = {
      {"$FFC1 sets bit 0 whatever the data", 0, {{0xFFC1, 0x00}}, 0x0001},
      {"$FFC0 clears bit 0", 0x0003, {{0xFFC0, 0xFF}}, 0x0002},
      {"$FFDE clears bit 15", 0xFFFF, {{0xFFDE, 0x5A}}, 0x7FFF},
      {"$FFDF sets bit 15", 0, {{0xFFDF, 0}}, 0x8000},
      {"$FFC7 sets bit 3 (offset F0)", 0, {{0xFFC7, 1}}, 0x0008},
      {"outside the range: $FFBF and $FFE0", 0x1234, {{0xFFBF, 1}, {0xFFE0, 1}}, 0x1234},
      {"masked address $1FFC3 sets bit 1", 0, {{0x1FFC3, 1}}, 0x0002},
      {"bits above 15 are left alone", 0xABCD0000, {{0xFFD5, 1}}, 0xABCD0400},
  };
  for (const auto& c : cases) {
    for (auto& [model, ram] : BothModels()) {
      SCOPED_TRACE(std::string(model) + ": " + c.name);
      // Both models change the same SamBits, so it is set again for each one.
      SamBits = c.before;
      Apply(*ram, c.pokes);
      EXPECT_EQ(SamBits.load(), c.after);
    }
  }
  // The byte is stored as well.
  for (auto& [model, ram] : BothModels()) {
    ram->Poke1(0xFFC1, 0xA5);
    EXPECT_EQ(ram->Peek1(0xFFC1), 0xA5) << model;
  }
}

// A word read at $FFFF takes its high byte there and its low byte from $0000, giving $1234.
TEST_F(RamTest, Coco1AddressesWrapAt64K) {
  Coco1Ram ram;
  Apply(ram, {{0xFFFF, 0x12}, {0x0000, 0x34}, {0x2345, 0x56}});
  EXPECT_EQ(ram.Peek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram.PPeek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram.Peek2WithMapping(0xFFFF, Mapping{}), 0x1234u);
  EXPECT_EQ(ram.Peek1(0x12345), 0x56);
  EXPECT_EQ(ram.PPeek1(0x12345), 0x56);
  // Translation hands the address back unmasked; the wrap to 64K happens only when a byte is read
  // or written.
  EXPECT_EQ(ram.Physical(0x12345), 0x12345u);
  EXPECT_EQ(ram.MapAddrWithMapping(0x12345, Mapping{1, 2, 3, 4, 5, 6, 7, 8}), 0x12345u);
  EXPECT_EQ(ram.RamMask(), 0xFFFFu);
  EXPECT_EQ(ram.IoPhys(), 0xFF00u);
  EXPECT_EQ(ram.CurrentMapString(), "");
  TrackRam view = ram.GetTrackRam();
  ASSERT_EQ(view.size(), 65536u);
  StoreByte(view[0x8000], 0x99);  // a view, not a copy
  EXPECT_EQ(ram.Peek1(0x8000), 0x99);
}

// The big-endian word at $004B points to the process, whose first byte is the number shown. $06
// and $00 lead to $0600, which holds 2, hence <2>; a zero pointer gives an empty string.
TEST_F(RamTest, Coco1Who) {
  struct Case {
    const char* name;
    Pokes pokes;
    std::string want;
  };
  const Case cases[] = {
      {"no current process", {{0x0600, 2}}, ""},
      {"process 2", {{0x004B, 0x06}, {0x004C, 0x00}, {0x0600, 2}}, "<2>"},
      {"process number is decimal", {{0x004B, 0x12}, {0x004C, 0x34}, {0x1234, 200}}, "<200>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Coco1Ram ram;
    Apply(ram, c.pokes);
    EXPECT_EQ(ram.Who(), c.want);
  }
}

// Collects log lines while alive.
class LogCapture {
 public:
  LogCapture() {
    core::SetLogOutput([this](std::string_view s) {
      // Drops the last character, the newline that ends a log line.
      lines.emplace_back(s.substr(0, s.size() - 1));
      return s.size();
    });
  }
  // Puts back a plain writer to stderr rather than the earlier output, so captures must not be
  // nested. It also has to run before lines goes away, because the installed lambda points into
  // this object.
  ~LogCapture() {
    core::SetLogOutput([](std::string_view s) {
      core::WriteAll(2, s.data(), s.size());
      return s.size();
    });
  }
  std::vector<std::string> lines;
};

TEST_F(RamTest, Coco1DumpRamLines) {
  Coco1Ram ram;
  {
    LogCapture log;
    ram.DumpRam();
    ram.Dump();
    // Two dumps of an empty mirror give only their opening and closing lines, as rows of zeros are
    // left out.
    ASSERT_EQ(log.lines.size(), 4u);
    uint32_t s = 0;
    ASSERT_EQ(sscanf(log.lines[0].c_str(), "DumpRam_%u (((((", &s), 1);
    EXPECT_EQ(log.lines[1], "DumpRam_" + std::to_string(s) + " )))))");
    EXPECT_EQ(log.lines[2], "DumpRam_" + std::to_string(s + 1) + " (((((");  // a fresh serial each time
    EXPECT_EQ(log.lines[3], "DumpRam_" + std::to_string(s + 1) + " )))))");
  }
  Apply(ram, {{0x10, 0x41}, {0x11, 0xC1}, {0x13, 0x80}, {0x14, 0x01}, {0x15, 0x7F}, {0x16, 0x20}, {0x17, 0xFF},
              {0xFFFF, 0xFE}});
  LogCapture log;
  ram.DumpRam();
  ASSERT_EQ(log.lines.size(), 4u);
  // In the text column a printable byte with bit 7 set shows its low seven bits and then a tilde,
  // so $C1 gives A~ and the column can be wider than 16. $00 and $80 give a dash; $01, $7F and $FF
  // give a dot.
  EXPECT_EQ(log.lines[1], ";000010:  41 c1 00 80  01 7f 20 ff  00 00 00 00  00 00 00 00  |AA~--.. .--------|");
  EXPECT_EQ(log.lines[2], ";00fff0:  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 fe  |---------------~~|");
}

}  // namespace
