/*
 * Exercises both RAM models through the Rammer interface, then the bulk copies, the dump format
 * and use from several threads. Most tests are tables: a list of pokes goes through Apply into a
 * fresh mirror, and the bytes, SAM bits or write count that result are compared. Cases run on
 * BothModels wherever the two must agree. SamBits lives outside the mirrors, so a fresh mirror
 * does not reset it and the fixture has to.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <set>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "mirror/coco1_ram.h"
#include "base/testing/log_capture.h"
#include "mirror/coco3_ram.h"
#include "core/exit.h"
#include "core/log.h"
#include "base/options.h"

// GCC 12's std::atomic<std::shared_ptr> releases its internal lock bit with a
// relaxed operation after load() reads the pointer, so ThreadSanitizer sees
// that read race with the next store(). Only the library's own internals are
// silenced; races on the mirror itself are still reported.
extern "C" const char* __tsan_default_suppressions() { return "race:std::_Sp_atomic\n"; }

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

// Pokes go in list order, which matters: a PIA1 control write decides what happens to the data
// writes after it.
void Apply(Rammer& ram, const Pokes& pokes) {
  for (auto [a, d] : pokes) ram.Poke1(a, d);
}

// Both models see PIA1 and the SAM the same way when read back through the CPU's map.
std::vector<std::pair<const char*, std::shared_ptr<Rammer>>> BothModels() {
  return {{"coco1", std::make_shared<Coco1Ram>()}, {"coco3", std::make_shared<Coco3Ram>()}};
}

// Port B and its control register are stored at $FF22 and $FF23 whichever image was written, so
// the image address itself must read back zero. For $FF3E the fold is 0xFF3E & 0xFFE3 = 0xFF22. A
// data write made while control bit 2 is clear is lost and leaves the earlier byte in place.
TEST_F(RamTest, Pia1PortBFoldAndDataDirection) {
  struct Case {
    const char* name;
    Pokes pokes;
    Bytes want;  // logical address, byte read back with Peek1
  };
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
      // Names the model and the case in a failure, since the same expectations run many times
      // over.
      SCOPED_TRACE(std::string(model) + ": " + c.name);
      Apply(*ram, c.pokes);
      for (auto [a, want] : c.want) EXPECT_EQ(ram->Peek1(a), want) << std::hex << a;
    }
  }
}

// The address alone decides the effect: an odd one sets the bit and an even one clears it,
// whatever the data. $FFD5 is offset 0x15, and 0x15 >> 1 = 10, so 0x0400 is added while the upper
// half 0xABCD stays.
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
      // Set for each model as well as each case, because the previous model's pokes have already
      // changed the shared bits.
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

TEST_F(RamTest, Coco1AddressesWrapAt64K) {
  Coco1Ram ram;
  Apply(ram, {{0xFFFF, 0x12}, {0x0000, 0x34}, {0x2345, 0x56}});
  // The high byte comes from $FFFF and the low byte from $0000, since the second address wraps.
  EXPECT_EQ(ram.Peek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram.PPeek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram.Peek2WithMapping(0xFFFF, Mapping{}), 0x1234u);
  EXPECT_EQ(ram.Peek1(0x12345), 0x56);
  EXPECT_EQ(ram.PPeek1(0x12345), 0x56);
  // Translation hands the address back unmasked, and the given map has no influence on it; the
  // wrap happens on access.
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

// Who takes the big-endian pointer at $004B, and the byte it points to is the process number. With
// $06 and $00 there it reads $0600, finds 2 and gives "<2>". A zero pointer gives an empty string
// even though $0600 is filled.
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

TEST_F(RamTest, Coco1DumpRamLines) {
  Coco1Ram ram;
  {
    LogCapture log;
    ram.DumpRam();
    ram.Dump();
    // Rows of zeros are left out, so an empty mirror logs just its opening and closing lines, once
    // for DumpRam and once for Dump.
    ASSERT_EQ(log.Lines().size(), 4u);
    uint32_t s = 0;
    // The serial is taken from the log, not assumed; the later lines are checked relative to it.
    ASSERT_EQ(sscanf(log.Lines()[0].c_str(), "DumpRam_%u (((((", &s), 1);
    EXPECT_EQ(log.Lines()[1], "DumpRam_" + std::to_string(s) + " )))))");
    EXPECT_EQ(log.Lines()[2], "DumpRam_" + std::to_string(s + 1) + " (((((");  // a fresh serial each time
    EXPECT_EQ(log.Lines()[3], "DumpRam_" + std::to_string(s + 1) + " )))))");
  }
  Apply(ram, {{0x10, 0x41}, {0x11, 0xC1}, {0x13, 0x80}, {0x14, 0x01}, {0x15, 0x7F}, {0x16, 0x20}, {0x17, 0xFF},
              {0xFFFF, 0xFE}});
  LogCapture log;
  ram.DumpRam();
  ASSERT_EQ(log.Lines().size(), 4u);
  // The text column can be longer than 16 characters, because a printable byte with its high bit
  // set shows as the character followed by a tilde: c1 gives "A~". Both 00 and 80 show as a dash,
  // and 01, 7f and ff as a dot.
  EXPECT_EQ(log.Lines()[1], ";000010:  41 c1 00 80  01 7f 20 ff  00 00 00 00  00 00 00 00  |AA~--.. .--------|");
  // Here fe without its high bit is itself a tilde, hence two of them.
  EXPECT_EQ(log.Lines()[2], ";00fff0:  00 00 00 00  00 00 00 00  00 00 00 00  00 00 00 fe  |---------------~~|");
}

// A write dropped by the PIA1 rule must not count, or readers would rescan for nothing. In the
// third case the control write counts and the data write does not, which gives 1.
TEST_F(RamTest, WriteGenerationCountsStoredWrites) {
  struct Case {
    const char* name;
    Pokes pokes;
    uint64_t delta;
  };
  const Case cases[] = {
      {"plain writes", {{0x0400, 1}, {0x0400, 1}}, 2},
      {"SAM and PIA1 control writes", {{0xFFC1, 0}, {0xFF23, 0x04}}, 2},
      {"write into the direction register is not stored", {{0xFF23, 0x00}, {0xFF22, 0x55}}, 1},
  };
  for (const auto& c : cases) {
    for (auto& [model, ram] : BothModels()) {
      SCOPED_TRACE(std::string(model) + ": " + c.name);
      uint64_t before = ram->WriteGeneration();
      Apply(*ram, c.pokes);
      EXPECT_EQ(ram->WriteGeneration() - before, c.delta);
      // Stands for a writer that went through GetTrackRam and has to announce its bytes itself.
      ram->NoteWrite();
      EXPECT_EQ(ram->WriteGeneration() - before, c.delta + 1);
    }
  }
}

TEST_F(RamTest, BulkCopies) {
  Coco1Ram ram;
  TrackRam view = ram.GetTrackRam();
  const std::vector<uint8_t> three = {1, 2, 3};
  struct Case {
    uint64_t start;
    bool fits;
  };
  // 65533 + 3 = 65536 fits exactly, and one higher does not. The last start would wrap to 1 if the
  // length were simply added to it, so it checks that the bounds test cannot overflow.
  for (auto c : std::vector<Case>{{0, true}, {65533, true}, {65534, false}, {65536, false}, {~uint64_t{0} - 1, false}}) {
    SCOPED_TRACE(c.start);
    EXPECT_EQ(CopyToTrackRam(view, c.start, three), c.fits);
  }
  EXPECT_EQ(CopyFromTrackRam(view, 0, 4), (core::Bytes{1, 2, 3, 0}));
  EXPECT_EQ(CopyFromTrackRam(view, 65533, 100), (core::Bytes{1, 2, 3}));  // cut at the end
  // The huge count is cut to the two bytes left before the end.
  EXPECT_EQ(CopyFromTrackRam(view, 65534, ~uint64_t{0}), (core::Bytes{2, 3}));
  EXPECT_EQ(CopyFromTrackRam(view, 65536, 1), core::Bytes{});
  // Had the copy at 65534 been done in part, this byte would be 2.
  EXPECT_EQ(ram.Peek1(0xFFFF), 3);  // a refused copy wrote nothing
}

// The main loop pokes, a sync task copies whole ranges, another replaces the
// mirror, and readers on other tasks read all the while. Every byte written
// to the low 16K is either 0 or the address's pattern, so a reader never sees
// anything else.
uint8_t Pattern(uint32_t a) { return static_cast<uint8_t>((a * 7) | 1); }

// Runs three writers of fixed length against three readers that go on until told to stop. Nothing
// locks the mirror: each task loads the_ram once per operation and keeps that shared_ptr, so a
// mirror replaced meanwhile stays alive until its last user lets go. Reads may be stale, but a
// byte must be zero or its pattern.
TEST_F(RamTest, ConcurrentReadersAndWriters) {
  COCO3 = true;
  the_ram.store(NewStartupCoco3Ram());
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::vector<std::thread> tasks;

  tasks.emplace_back([&] {  // main loop
    for (int round = 0; round < 40; round++) {
      for (uint32_t a = 0; a < 0x4000; a += 3) {
        auto ram = the_ram.load();
        ram->Poke1(a, Pattern(a));
        // Multiples of both 3 and 1024 come every 3072 bytes, so this runs six times a round, with
        // a >> 10 being 0, 3, 6, 9, 12 and 15.
        if ((a & 0x3FF) == 0) {
          ram->Poke1(0xFF91, static_cast<uint8_t>(a >> 10));  // task select, MMU stays off
          // Alternates between $FFC1, which sets SAM bit 0, and $FFC2, which clears bit 1.
          ram->Poke1(0xFFC1 + (a >> 10 & 1), 0);
        }
      }
    }
  });
  tasks.emplace_back([&] {  // sync task
    std::vector<uint8_t> block(0x4000);
    // The same pattern as the main loop writes, so it does not matter which of the two writes a
    // byte last.
    for (uint32_t a = 0; a < block.size(); a++) block[a] = Pattern(a);
    for (int round = 0; round < 40; round++) {
      auto ram = the_ram.load();
      // The physical start depends on the model, so it must come from the same mirror that
      // receives the copy.
      ASSERT_TRUE(CopyToTrackRam(ram->GetTrackRam(), ram->Physical(0), block));
      ram->NoteWrite();
    }
  });
  tasks.emplace_back([&] {  // replacements
    for (int i = 0; i < 20; i++) {
      std::shared_ptr<Rammer> next;
      if (i % 2) {
        next = std::make_shared<Coco1Ram>();
      } else {
        next = NewStartupCoco3Ram();
      }
      the_ram.store(next);
      std::this_thread::yield();
    }
  });
  for (int r = 0; r < 3; r++) {
    tasks.emplace_back([&] {  // web console, text daemon, tracer
      while (!stop.load()) {
        auto ram = the_ram.load();
        // Taken from the mirror this pass holds; a replacement has a counter of its own, and
        // comparing across the two would mean nothing.
        uint64_t gen = ram->WriteGeneration();
        for (uint32_t a = 0; a < 0x4000; a += 5) {
          uint8_t b = ram->Peek1(a);
          if (b != 0 && b != Pattern(a)) badReads++;
        }
        (void)ram->CurrentMapString();
        (void)ram->Who();
        (void)ram->Peek2(0xFFFF);
        (void)SamBits.load();
        // The count may grow during the scan but must not go back.
        if (ram->WriteGeneration() < gen) badReads++;
      }
    });
  }
  // The writers end by themselves. Only then is stop set, so the readers overlap the whole run,
  // and joining them any earlier would never return.
  for (int i = 0; i < 3; i++) tasks[i].join();
  stop = true;
  for (size_t i = 3; i < tasks.size(); i++) tasks[i].join();
  EXPECT_EQ(badReads.load(), 0);
  // Drops the last mirror, so later tests do not find it installed.
  the_ram.store(nullptr);
}

// Four threads dump the same mirror at once, and every dump must come out as one unbroken block.
// Data rows carry no serial, so a mixed log could not be sorted out afterwards.
TEST_F(RamTest, ConcurrentDumpsDoNotInterleave) {
  Coco1Ram ram;
  // One non-zero byte in each 16-byte row makes all 0x400 / 16 = 64 rows print, so a dump has 66
  // lines with its brackets.
  for (uint32_t a = 0; a < 0x400; a += 16) ram.Poke1(a, 0x41);
  LogCapture log;
  std::vector<std::thread> dumpers;
  for (int i = 0; i < 4; i++) dumpers.emplace_back([&] { ram.DumpRam(); });
  for (auto& t : dumpers) t.join();
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 4u * (2 + 64));
  std::set<std::string> serials;
  for (size_t i = 0; i < lines.size(); i += 66) {
    SCOPED_TRACE(i);
    const std::string& open = lines[i];
    ASSERT_EQ(open.substr(open.size() - 6), " (((((");
    std::string serial = open.substr(0, open.size() - 6);
    serials.insert(serial);
    for (size_t j = 1; j <= 64; j++) EXPECT_EQ(lines[i + j][0], ';');
    EXPECT_EQ(lines[i + 65], serial + " )))))");
  }
  // Two dumps sharing a serial would shrink the set below four.
  EXPECT_EQ(serials.size(), 4u);
}

}  // namespace
