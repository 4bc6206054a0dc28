/*
 * Feeds bus cycles one at a time to the trace handlers and compares the text they log, and in
 * places the trace globals and the mirror, with worked expectations. The Trace fixture drives the
 * read and write handlers over a Coco1Ram mirror; CCycle builds on it to send the same kind of
 * traffic as eight-byte records. Trace state carries over from call to call within a test, so the
 * order of the steps, and the cycle numbers printed after "#", are part of what is checked.
 */
#include "trace/cycle_trace.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/options.h"
#include "base/testing/log_capture.h"
#include "core/strings.h"
#include "core/task.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "trace/listings.h"

namespace {

// Answers from a table of addresses, and remembers what it was asked.
class TablePersonality final : public Personality {
 public:
  bool mmu = false;
  // Addresses in the order they were looked up, so a test can tell a CPU address from a physical
  // one and spot an extra lookup.
  std::vector<uint32_t> asked;
  std::map<uint32_t, ModuleOffset> modules;
  std::string CurrentHardwareMMap() override { return "map7 "; }
  Os9EventText FormatCall(uint8_t, const Os9ApiCall*, EventDatas) override { return {}; }
  Os9EventText FormatReturn(uint8_t, const Os9ApiCall*, EventDatas) override { return {}; }
  bool HasMMap() override { return mmu; }
  // Records the question before answering it, so misses are remembered too. An address outside the
  // table gets a default ModuleOffset, which stands for no module.
  ModuleOffset MemoryModuleOf(uint32_t addr) override {
    asked.push_back(addr);
    auto it = modules.find(addr);
    return it == modules.end() ? ModuleOffset{} : it->second;
  }
  std::string Os9String(uint32_t) override { return ""; }
  std::vector<ScannedModuleInfo> RegisteredMemoryModules() override { return {}; }
};

class Trace : public testing::Test {
 protected:
  // The options, trace state, mirror and listings are globals that outlive a test. Setting all of
  // them here is what lets expectations count cycles from #1.
  void SetUp() override {
    ResetOptionsToDefaults();
    ResetCycleTrace();
    ram_ = std::make_shared<Coco1Ram>();
    the_ram.store(ram_);
    // An empty table rather than null, because the tests write straight into LinkSrc->Src.
    LinkSrc = std::make_shared<ModSrc>();
    AbsLists.clear();
    LinkLists.clear();
    Sources.clear();
  }
  // Drops the global reference to the mirror and the link lines a test added, so that later tests
  // in the same process do not see them.
  void TearDown() override {
    the_ram.store(nullptr);
    LinkSrc = std::make_shared<ModSrc>();
    ResetOptionsToDefaults();
  }
  // Goes to the mirror directly: no cycle is counted and no trace line is written.
  void Poke(uint16_t addr, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) ram_->Poke1(addr++, b);
  }
  // Plain reads at consecutive addresses, one cycle per byte, with the fetch flag off.
  void Reads(uint16_t addr, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) ReadCycleFunction(addr++, b, false, plain_);
  }
  // One log entry may hold several lines, so entries are split to let tests count and compare
  // single lines.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& entry : log_.Lines())
      for (const auto& l : core::Split(entry, '\n')) out.push_back(l);
    return out;
  }
  // With nothing logged this gives an empty string, so a comparison fails cleanly instead of
  // calling back() on an empty vector.
  std::string Last() {
    auto l = Lines();
    return l.empty() ? "" : l.back();
  }
  std::shared_ptr<Coco1Ram> ram_;
  Plain plain_;
  LogCapture log_;
};

TEST_F(Trace, ReadAndFetchLines) {
  // 8E 04 00 is LDX #$0400. The same bytes serve two cases: the fetch at $0E00 disassembles them,
  // and the read at $0E01 with data 0 must show the 04 held here.
  Poke(0x0E00, {0x8E, 0x04, 0x00});
  Poke(0x0E10, {0x00});
  // The blanks inside the parentheses and the annotation with an empty section are expected to
  // vanish from the trace line. The entry at $0E20 names the section code, so its annotation
  // stays.
  LinkSrc->Src[0x0E00] = "start   ldx     #$0400 (        hello.asm):00003 {;*;;}";
  LinkSrc->Src[0x0E20] = "        fcb  0 (  a.asm):00007 {;*;code;}";
  struct Case {
    const char* name;
    uint16_t addr;
    uint8_t data;
    bool fetch;
    const char* line;
  };
  // Run in order on one trace, so the numbers #1 to #6 follow the position in this table;
  // inserting a case shifts those after it.
  const Case cases[] = {
      {"a read", 0x1234, 0x5A, false, "cy-r 1234   -> 5a  #1"},
      {"a read of data 0 takes the mirror's byte", 0x0E01, 0x00, false, "cy-r 0e01   -> 04  #2"},
      {"a fetch with disassembly and a cleaned source line", 0x0E00, 0x8E, true,
       "cy-F 0e00   -> 8e  #3  LDX #$0400 ; start   ldx     #$0400 (hello.asm):00003 "},
      {"a fetch whose mirror byte is 0 decodes the data byte", 0x0E10, 0x3A, true, "cy-F 0e10   -> 3a  #4  ABX"},
      {"a fetch with only the source line keeps a named section", 0x0E20, 0x10, true,
       "cy-F 0e20   -> 10  #5          fcb  0 (a.asm):00007 {;*;code;}"},
      {"a fetch with neither", 0x0E30, 0x10, true, "cy-F 0e30   -> 10  #6"},
  };
  for (const auto& c : cases) {
    ReadCycleFunction(c.addr, c.data, c.fetch, plain_);
    EXPECT_EQ(Last(), c.line) << c.name;
  }
}

TEST_F(Trace, WithoutAMirrorThereIsNoDisassemblyAndData0Stays) {
  // The mirror holds nothing to substitute for a zero byte now, so 00 is printed as it came and no
  // instruction is decoded.
  the_ram.store(nullptr);
  ReadCycleFunction(0x0E00, 0x00, true, plain_);
  EXPECT_EQ(Last(), "cy-F 0e00   -> 00  #1");
}

TEST_F(Trace, FetchSourceFromTheModuleListingOrTheLinkedListings) {
  TablePersonality person;
  // The module maps $2003 to offset 3, and its listing is keyed by that offset, not by the
  // address.
  person.modules[0x2003] = {"shell.12347a01ff", 3};
  Sources["shell.12347a01ff"] = std::make_shared<ModSrc>();
  Sources["shell.12347a01ff"]->Src[3] = "  lda  #1 ( m.asm):00002 {;*;;}";
  // Both tables have a line for the first fetch, and the module's must win. $2004 belongs to no
  // module, so that fetch falls back to the link table by address.
  LinkSrc->Src[0x2003] = "linked line";
  LinkSrc->Src[0x2004] = "only linked";
  ReadCycleFunction(0x2003, 0x12, true, person);
  EXPECT_EQ(Last(), "cy-F 2003   -> 12  #1  NOP ; :\"shell.12347a01ff\"+0003   lda  #1 (m.asm):00002 ")
      << "the mirror holds zeros: NOP is the data byte 0x12";
  ReadCycleFunction(0x2004, 0x12, true, person);
  EXPECT_EQ(Last(), "cy-F 2004   -> 12  #2  NOP ; only linked");
  EXPECT_EQ(person.asked, (std::vector<uint32_t>{0x2003, 0x2004}));
}

TEST_F(Trace, ModulesOfAnMmuPersonalityAreLookedUpByPhysicalAddress) {
  auto ram3 = std::make_shared<Coco3Ram>();
  the_ram.store(ram3);
  TablePersonality person;
  // With an MMU the expected lookup key is the physical address the Coco3 mirror gives for $1234.
  person.mmu = true;
  ReadCycleFunction(0x1234, 0x12, true, person);
  EXPECT_EQ(person.asked, (std::vector<uint32_t>{ram3->Physical(0x1234)}));
  // Guards the check above: if both addresses were equal, it would pass without any translation.
  EXPECT_NE(ram3->Physical(0x1234), 0x1234u);
}

TEST_F(Trace, Swi2LineAndTheLabelsOfItsTwelveStackWrites) {
  // SWI2 is the two bytes 10 3F, and the byte after it is the call number. The trace must spot
  // them among plain reads: Swi2PC is the address of the first byte, while Swi2Cycle is the cycle
  // of the third, here 3.
  Reads(0x1232, {0x10, 0x3F, 0x21});
  EXPECT_EQ(Last(), "GOT SWI2(21)");
  EXPECT_EQ(Swi2PC, 0x1232);
  EXPECT_EQ(Swi2Num, 0x21);
  EXPECT_EQ(Swi2Cycle, 3u);
  // The stack grows downwards, so the registers arrive from PC low at $7FF1 to CC at $7FE6, and
  // each pair is written low byte first.
  const char* regs[] = {"PC.lo", "PC.hi", "U.lo", "U.hi", "Y.lo", "Y.hi", "X.lo", "X.hi", "DP", "B", "A", "CC"};
  for (int i = 0; i < 12; ++i) {
    // $81 has a blank character gloss, which leaves the register label as the only text at the
    // end. Numbering starts at #4 because the three reads were counted.
    WriteCycleFunction(static_cast<uint16_t>(0x7FF1 - i), 0x81);
    EXPECT_EQ(Last(), Format("cy-w %04x <- 81    #%d  %s        =%s", 0x7FF1 - i, 4 + i, "   ", regs[i]));
    // The history fills from the end: the first write, PC.lo, lands in slot 11 and the last, CC,
    // in slot 0. Read upwards it is the stack frame in memory order.
    EXPECT_EQ(Swi2WriteHistory[11 - i], 0x81);
  }
  // The last line must still be the twelfth write, number 4 + 11 = 15 at $7FF1 - 11 = $7FE6.
  WriteCycleFunction(0x7000, 0x81);
  EXPECT_EQ(Last(), Format("cy-w 7fe6 <- 81    #15  %s        =CC", "   ")) << "the thirteenth write is not traced";
}

TEST_F(Trace, WriteGlossAndWhenWritesAreTraced) {
  // Forces a line for ordinary writes; the second half of the test turns it off again.
  RAM_VERBOSE = true;
  // Codes $01 and $21 get a trailing #, $41 and $61 do not. $01 shows as A, which is $01 + $40,
  // and $61 as !, which is $61 - $40. The two values from $80 up show blanks.
  const std::pair<uint8_t, const char*> cases[] = {
      {0x41, "'A'"}, {0x01, "'A'#"}, {0x61, "'!'"}, {0x21, "'!'#"}, {0x81, "   "}, {0xFF, "   "}};
  for (auto [data, gloss] : cases) {
    WriteCycleFunction(0x0400, data);
    EXPECT_EQ(Last(), Format("cy-w 0400 <- %02x    #%d  %s", data, Cycle, gloss));
  }
  RAM_VERBOSE = false;
  // Compares line counts, since Last() would return the older line and could not show that nothing
  // was added.
  const size_t before = Lines().size();
  WriteCycleFunction(0x0401, 0x42);
  EXPECT_EQ(Lines().size(), before);
  // Tracing is off, yet the byte must reach the mirror and the time stamp must be set.
  EXPECT_EQ(ram_->Peek1(0x0401), 0x42);
  EXPECT_NE(LastWriteCycleTime.load(), 0);
  // An entry in the link table is enough to turn write lines back on, even though it is for
  // another address than the one written.
  LinkSrc->Src[0x0E00] = "x";
  WriteCycleFunction(0x0402, 0x43);
  EXPECT_EQ(Last(), Format("cy-w 0402 <- 43    #%d  'C'", Cycle));
}

TEST_F(Trace, InfiniteLoopNeedsAllEightHistoryBytes) {
  // 20 FE is BRA to itself. Seven bytes of the pattern must only be traced, one line each; the
  // eighth completes four pairs and raises the panic. The addresses here mostly run on instead of
  // repeating, so it is the data bytes that decide.
  Reads(0x0E0F, {0x20, 0xFE, 0x20, 0xFE, 0x20, 0xFE, 0x20});
  EXPECT_EQ(Lines().size(), 7u);
  try {
    ReadCycleFunction(0x0E10, 0xFE, false, plain_);
    FAIL() << "no exception";
  } catch (const core::PanicError& e) {
    EXPECT_STREQ(e.what(), "INFINITE LOOP");
  }
  // The message is expected twice at the end of the log, besides being the text of the exception.
  const auto lines = Lines();
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"INFINITE LOOP", "INFINITE LOOP"}));
}

TEST_F(Trace, RtiIsFollowedThroughItsTwelvePulls) {
  // RTI at $F0E1: the opcode, a dead read, then CC A B DP X Y U PC pulled from $7FE6.
  ReadCycleFunction(0xF0E1, 0x3B, true, plain_);
  ReadCycleFunction(0xF0E2, 0x12, false, plain_);
  // In pull order: CC 81, A 01, B D8, DP 00, X 2A10, Y 0000, U 0000 and PC 2A03.
  const uint8_t pulled[12] = {0x81, 0x01, 0xD8, 0x00, 0x2A, 0x10, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x03};
  for (int i = 0; i < 12; ++i) ReadCycleFunction(static_cast<uint16_t>(0x7FE6 + i), pulled[i], false, plain_);
  // The address of the first pull, which is where the stack pointer stood before the RTI.
  EXPECT_EQ(RTIStack, 0x7FE6);
  // Fetching at the pulled PC completes the sequence and prints the summary. Bit 0 of CC, the
  // carry, is set in $81, so the call is shown as failed with the code in B: $D8 = 216. The 2a00
  // printed is $2A03 less the three bytes of the SWI2 and its call number.
  ReadCycleFunction(0x2A03, 0x39, true, plain_);
  EXPECT_EQ(Last(), "RTI: 29f7_2a00 (1) PC f0e1 S 7fe6 :: ERROR($d8=216.) :: 81 01 d8 00 2a 10 00 00 00 00 2a 03 "
                    "<== _0_ ?");
  // Both must be back to zero, or the next fetches would still be taken as part of this return.
  EXPECT_EQ(RTIStack, 0);
  EXPECT_EQ(RTI_PC, 0);
}

TEST_F(Trace, OmitStderrFormatsNothingButStillWatches) {
  OMIT_STDERR = true;
  Reads(0x1232, {0x10, 0x3F, 0x21});
  WriteCycleFunction(0x7FF1, 0x55);
  // The SWI2 arms the fuse with twelve stack writes, and the one write here leaves eleven. The
  // bookkeeping must go on although no text is produced.
  EXPECT_EQ(Swi2WriteFuse, 11u);
  EXPECT_EQ(Swi2PC, 0x1232);
  EXPECT_EQ(Cycle, 4u);
  EXPECT_EQ(ram_->Peek1(0x7FF1), 0x55);
  EXPECT_TRUE(Lines().empty());
}

// ---- C_CYCLE records.

core::Bytes Rec(uint32_t cy, uint8_t kind, uint8_t flags, uint8_t data, uint16_t addr) {
  // Packs a record: the cycle number in four bytes, high byte first, then kind in the top three
  // bits over five flag bits, the data, and the address high byte first. Flags above $1F would
  // spill into the kind.
  return {static_cast<uint8_t>(cy >> 24), static_cast<uint8_t>(cy >> 16), static_cast<uint8_t>(cy >> 8),
          static_cast<uint8_t>(cy), static_cast<uint8_t>(kind << 5 | flags), data, static_cast<uint8_t>(addr >> 8),
          static_cast<uint8_t>(addr)};
}

// The fixture's personality and reply channel live for a whole test, since a cycle's text depends
// on the records before it.
class CCycle : public Trace {
 protected:
  // Sends one record and returns the newest log line. A record that logs nothing would give back
  // the line of the one before.
  std::string Send(uint32_t cy, uint8_t kind, uint8_t flags, uint8_t data, uint16_t addr) {
    HandleCCycle(Rec(cy, kind, flags, data, addr), person_, toPico_);
    return Last();
  }
  TablePersonality person_;
  ToPico toPico_{1};
};

TEST(LookupCpuFlagsTable, LettersByBit) {
  // Bit 0 has no letter, so 0 and 1 both give an empty string. $1F and $3E then differ by bit 5
  // alone, which adds the Y.
  EXPECT_EQ(LookupCpuFlags[0], "");
  EXPECT_EQ(LookupCpuFlags[1], "");
  EXPECT_EQ(LookupCpuFlags[2], "V");
  EXPECT_EQ(LookupCpuFlags[0x1F], "VLAS");
  EXPECT_EQ(LookupCpuFlags[0x3E], "VLASY");
}

TEST_F(CCycle, KindsSeenFetchesOperandsAndIdle) {
  // A decoy: an address in no module reports offset 0, and a lookup by that offset would wrongly
  // find this line in place of the one for $0E00.
  LinkSrc->Src[0] = "line of address 0";
  LinkSrc->Src[0x0E00] = "ldd line";
  // The first fetch of $0E00 shows @@ and the second a single @. $CC is LDD immediate, so the two
  // reads after it are operands, marked & and labelled A and then B. A read at $FFFF prints like
  // an idle cycle.
  const std::pair<std::vector<uint32_t>, const char*> cases[] = {
      {{1, CY_FIC, 0x02, 0xCC, 0x0E00}, "cy @@ 0e00 cc V#02#1 :\"\"+0000 ldd line"},
      {{2, CY_READ, 0x00, 0x12, 0x0E01}, "cy & 0e01 12 #00#2  (A)  18 [R]#"},
      {{3, CY_READ, 0x00, 0x34, 0x0E02}, "cy & 0e02 34 #00#3  (B) `4` [4]#"},
      {{4, CY_FIC, 0x1F, 0x12, 0x0E00}, "cy @ 0e00 12 VLAS#1f#4 :\"\"+0000 ldd line"},
      {{5, CY_READ, 0x04, 0x00, 0xFFFF}, "cy - ---- -- L#04#5"},
      {{6, CY_IDLE, 0x00, 0x00, 0x1234}, "cy - ---- -- #00#6"},
      {{7, CY_READ, 0x00, 0x99, 0x4000}, "cy r 4000 99 #00#7 "},
      {{8, CY_UNUSED0, 0x00, 0x01, 0x4001}, "cy ? 4001 01 #00#8 "},
  };
  for (const auto& [r, line] : cases) EXPECT_EQ(Send(r[0], r[1], r[2], r[3], r[4]), line);
  EXPECT_EQ(Sources.count(""), 0u) << "an empty module id must not load a listing";
}

TEST_F(CCycle, WritesReachTheMirrorAndGlossPushedRegisters) {
  // Post byte $16 is the sum of $02 for A, $04 for B and $10 for X.
  Send(1, CY_FIC, 0, 0x34, 0x0E00);  // PSHS
  Send(2, CY_READ, 0, 0x16, 0x0E01);  // post byte: A, B, X
  EXPECT_EQ(Send(3, CY_IDLE, 0, 0, 0xFFFF), "cy - ---- -- #00#3");
  EXPECT_EQ(Send(4, CY_IDLE, 0, 0, 0xFFFF), "cy - ---- -- #00#4") << "idle cycles do not advance the gloss";
  // X goes first, low byte before high, then B and A. The first write has no label, because the
  // push table starts with three blanks, and the write after the last register is blank again.
  const char* want[] = {"", " (Xl)", " (Xh)", " (B)", " (A)", ""};
  for (int i = 0; i < 6; ++i) {
    std::string line = Send(10 + i, CY_WRITE, 0, 0x41, static_cast<uint16_t>(0x7FF0 - i));
    std::string gloss = want[i];
    // A and B hold single bytes, so their label is followed by the character, here $41 as A; the
    // halves of X get the label alone.
    if (gloss == " (A)" || gloss == " (B)") gloss += " `A` [A]";
    EXPECT_EQ(line, Format("cy w %04x 41 #00#%d %s", 0x7FF0 - i, 10 + i, gloss)) << i;
    EXPECT_EQ(ram_->Peek1(static_cast<uint16_t>(0x7FF0 - i)), 0x41);
  }
}

TEST(GlossTables, PushAndPullOrders) {
  // Pushes run from PC down to CC with low bytes first, after three blank cycles.
  EXPECT_EQ(ComputePshsGloss(0xFF), (std::vector<std::string>{"", "", "", " (PCl)", " (PCh)", " (Ul)", " (Uh)", " (Yl)",
                                                             " (Yh)", " (Xl)", " (Xh)", " (DP)", " (B)", " (A)", " (CC)"}));
  // Pulls run the other way, CC first and PC high before low, after only two blanks.
  EXPECT_EQ(ComputePulsGloss(0x81), (std::vector<std::string>{"", "", " (CC)", " (PCh)", " (PCl)"}));
}

TEST_F(CCycle, IndexedAndPrefixedOpcodes) {
  struct Step {
    uint8_t kind, data;
    const char* gloss;
  };
  // LDY 16,X: 10 AE 89 00 10, then the extra cycles and the two data reads.
  const std::vector<Step> ldy = {{CY_FIC, 0x10, nullptr}, {CY_READ, 0xAE, ""}, {CY_READ, 0x89, ""},
                                 {CY_READ, 0x00, ""},     {CY_READ, 0x10, ""}, {CY_READ, 0x55, " (Yh)"},
                                 {CY_READ, 0x66, " (Yl)"}, {CY_READ, 0x77, ""}};
  // The gloss must follow the count of cycles since the fetch, as the addresses sent jump by $10
  // and do not match the instruction.
  uint32_t cy = 1;
  uint16_t addr = 0x3000;
  for (const auto& s : ldy) {
    std::string line = Send(cy, s.kind, 0, s.data, addr);
    // A null gloss marks the opcode fetch, whose line ends in source text, so its ending is not
    // compared.
    if (s.gloss) {
      EXPECT_TRUE(line.ends_with(Format("#%d %s", cy, s.gloss))) << line;
    }
    ++cy;
    addr = static_cast<uint16_t>(addr + 0x10);
  }
  // LDA ,X (A6 84): the data read is the third cycle after the fetch; an unknown mode glosses nothing.
  Send(cy++, CY_FIC, 0, 0xA6, 0x4000);
  Send(cy++, CY_READ, 0, 0x84, 0x4001);
  Send(cy++, CY_READ, 0, 0x00, 0x5000);
  // The byte $C1 is shown only in decimal, 193.
  EXPECT_EQ(Send(cy, CY_READ, 0, 0xC1, 0x5001), Format("cy r 5001 c1 #00#%d  (A)  193", cy));
  ++cy;
  Send(cy++, CY_FIC, 0, 0xA6, 0x4000);
  Send(cy++, CY_READ, 0, 0x9F, 0x4001);
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(Send(cy++, CY_READ, 0, 0x20, 0x6000).ends_with(" ")) << i;
}

TEST_F(CCycle, MmuLinesShowPhysicalAddressesAndLeaveTheMirror) {
  auto ram3 = std::make_shared<Coco3Ram>();
  the_ram.store(ram3);
  person_.mmu = true;
  person_.modules[ram3->Physical(0x2000)] = {"==", 0};
  // Filed under the CPU address, although the module lookup uses the physical one. It may appear
  // only when no module claims the fetch, which is why the first line ends without source text.
  LinkSrc->Src[0x2000] = "by cpu address";
  const uint32_t phys = ram3->Physical(0x2000);
  EXPECT_EQ(Send(1, CY_FIC, 0, 0x12, 0x2000),
            Format("cy ?? 2000 12 #00#1 map7 %%%06x :\"==\"+0000 ", phys));
  person_.modules.clear();
  EXPECT_EQ(Send(2, CY_FIC, 0, 0x12, 0x2000), Format("cy ?? 2000 12 #00#2 map7 %%%06x :\"\"+0000 by cpu address", phys));
  EXPECT_EQ(Send(3, CY_WRITE, 0, 0x41, 0x2001), Format("cy w 2001 41 #00#3 %%%06x", ram3->Physical(0x2001)));
  // With an MMU personality the write is logged with its physical address, but the mirror must
  // keep its zero.
  EXPECT_EQ(ram3->Peek1(0x2001), 0);
}

TEST_F(CCycle, OtherLengthsAreIgnored) {
  // One byte short and one byte long: a record has to be exactly eight bytes to count a cycle or
  // print a line.
  HandleCCycle(core::Bytes(7, 0), person_, toPico_);
  HandleCCycle(core::Bytes(9, 0), person_, toPico_);
  EXPECT_EQ(Cycle, 0u);
  EXPECT_TRUE(Lines().empty());
}

}  // namespace
