/*
 * Checks the module scan, the string readers, the Level 1 lookup and the call and return texts
 * against small RAM images built by each test. Modules are placed in a fresh mirror, which is
 * either handed straight to the function under test or installed as the_ram for the personalities
 * that read the current mirror. The fixture resets the options and puts the previous mirror back,
 * so nothing global leaks from one test to the next. Level 1 lookups also carry a state object;
 * sharing or renewing it within a test decides whether an earlier scan can influence the answer.
 */
#include "os9/personality.h"
#include "base/testing/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mirror/coco1_ram.h"
#include "core/exit.h"
#include "core/log.h"
#include "base/options.h"
#include "os9/os9_level1.h"
#include "os9/os9_level2.h"
#include "os9/os9_modules.h"
#include "os9/testing/modules.h"
#include "base/panic.h"

namespace {

using os9test::ByteList;
using os9test::HelloModule;
using os9test::kHelloId;
using os9test::MakeModule;

// Builds a mirror with each byte list copied to its physical address, later ones overwriting
// earlier ones where they overlap. It writes the array directly and never calls NoteWrite. The
// check is an EXPECT because an ASSERT cannot be used in a function that returns a value.
std::shared_ptr<Coco1Ram> MirrorWith(const std::vector<std::pair<uint32_t, ByteList>>& placed) {
  auto ram = std::make_shared<Coco1Ram>();
  for (const auto& [at, bytes] : placed) EXPECT_TRUE(CopyToTrackRam(ram->GetTrackRam(), at, bytes));
  return ram;
}

// Stores a big-endian word straight into the array, high byte at the lower address, without noting
// a write.
void PutWord(Rammer& ram, uint32_t at, uint32_t w) {
  ram.GetTrackRam()[at] = static_cast<uint8_t>(w >> 8);
  ram.GetTrackRam()[at + 1] = static_cast<uint8_t>(w);
}

// Installs a mirror as the_ram for the test and puts the previous one back.
class PersonalityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOptionsToDefaults();
    // The old mirror must be read before Install replaces it, or TearDown would put the test's own
    // mirror back.
    saved_ = the_ram.load();
    Install(std::make_shared<Coco1Ram>());
  }
  void TearDown() override {
    the_ram.store(saved_);
    ResetOptionsToDefaults();
  }
  void Install(std::shared_ptr<Rammer> ram) {
    // Copied first, since the move on the next line leaves the parameter empty.
    ram_ = ram;
    the_ram.store(std::move(ram));
  }
  std::shared_ptr<Rammer> ram_;

 private:
  std::shared_ptr<Rammer> saved_;
};

TEST_F(PersonalityTest, RealModuleIsFoundWithItsIdAndAChangedHeaderIsNot) {
  ByteList hello = HelloModule();
  ASSERT_EQ(hello.size(), 0x34u);
  auto ram = MirrorWith({{0x2000, hello}});
  auto found = ScanRamForMemoryModules(ram->GetTrackRam());
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "Hello");
  EXPECT_EQ(found[0].Addy, 0x2000u);
  EXPECT_EQ(found[0].Size, 0x34u);
  EXPECT_EQ(found[0].FullName, kHelloId);
  EXPECT_EQ(ModuleId(0x2000, ram->GetTrackRam()), kHelloId);

  // Any single change within the nine header bytes breaks the sync or the parity.
  for (size_t i = 0; i < 9; ++i) {
    // Flipping bits in one byte flips the same bits in the parity, so no nonzero value can go
    // unnoticed: 0x80 turns the required 0xFF into 0x7F.
    for (uint8_t flip : {0x01, 0x80, 0xFF}) {
      SCOPED_TRACE(testing::Message() << "byte " << i << " ^ " << int(flip));
      ByteList changed = hello;
      changed[i] ^= flip;
      EXPECT_TRUE(ScanRamForMemoryModules(MirrorWith({{0x2000, changed}})->GetTrackRam()).empty());
    }
  }
  // The CRC is not checked: a changed body byte keeps the module.
  ByteList body = hello;
  // Offset 0x20 is clear of the nine header bytes, of the name at 0x0D to 0x11 and of the CRC
  // bytes at 0x31 to 0x33, so neither the parity nor the id depends on it.
  body[0x20] ^= 0xFF;
  EXPECT_EQ(ScanRamForMemoryModules(MirrorWith({{0x2000, body}})->GetTrackRam()).size(), 1u);
}

TEST_F(PersonalityTest, ScanListsModulesInAddressOrderWithinTheScannedRange) {
  ByteList hello = HelloModule();
  // A module inside another module's body counts too.
  ByteList outer = MakeModule(0x100, "Outer", 1, 2, 3);
  // The inner copy covers 0x40 to 0x73 of the outer module, well short of its CRC at 0xFD, so the
  // outer id stays as built. At 0x3000 this puts the inner header at 0x3040.
  std::copy(hello.begin(), hello.end(), outer.begin() + 0x40);
  // 0xFEF7 is the last address where a header may start. Only the start is limited: this module
  // runs on to 0xFF2A and is still read whole. One byte higher, at 0xFEF8, it is not found.
  auto ram = MirrorWith({{0x0000, hello}, {0x3000, outer}, {0xFEF7, hello}});
  std::vector<std::pair<uint32_t, std::string>> got;
  for (const auto& m : ScanRamForMemoryModules(ram->GetTrackRam())) got.emplace_back(m.Addy, m.FullName);
  const std::vector<std::pair<uint32_t, std::string>> want = {
      {0x0000, kHelloId}, {0x3000, "outer.0100010203"}, {0x3040, kHelloId}, {0xFEF7, kHelloId}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(ScanRamForMemoryModules(MirrorWith({{0xFEF8, hello}})->GetTrackRam()).empty());
  // A view shorter than a header reads the missing bytes as zeros.
  std::vector<RamByte> tiny(2);
  tiny[0] = 0x87;
  tiny[1] = 0xCD;
  // The sync bytes match here, so the parity has to reject it: 0x87 ^ 0xCD with seven zeros gives
  // 0x4A, not 0xFF.
  EXPECT_TRUE(ScanRamForMemoryModules(tiny).empty());
}

TEST_F(PersonalityTest, ModuleIdFromHeaderFields) {
  struct Case {
    const char* name;
    uint32_t begin;
    std::vector<std::pair<uint32_t, ByteList>> placed;
    std::string want;
  };
  // Patching header bytes after the module is built is enough for these cases, because ModuleId
  // reads the fields without checking sync or parity.
  ByteList noEnd = MakeModule(0x20, "X", 0, 0, 0);
  noEnd[4] = 0xFF;  // name offset far beyond the image
  noEnd[5] = 0xFF;
  // With size 1 at address 0 the module end is 1, so the CRC indices are -2, -1 and 0. The first
  // two wrap to huge values and read as 0, and the third reads the sync byte 0x87, which gives the
  // 000087 in the expected id.
  ByteList tooSmall = MakeModule(0x20, "Ab", 0, 0, 0);
  tooSmall[2] = 0;
  tooSmall[3] = 1;
  const Case cases[] = {
      {"name lower-cased, size and CRC", 0x3000, {{0x3000, MakeModule(0x1234, "Shell", 0x7A, 0x01, 0xFF)}},
       "shell.12347a01ff"},
      {"module at the very end of the image", 0xFFE0, {{0xFFE0, MakeModule(0x20, "Top", 0xAA, 0xBB, 0xCC)}},
       "top.0020aabbcc"},
      {"name past the image end reads as empty", 0x1000, {{0x1000, noEnd}}, ".0020000000"},
      {"size below 3 at address 0: CRC indices wrap outside the image", 0, {{0, tooSmall}}, "ab.0001000087"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ModuleId(c.begin, MirrorWith(c.placed)->GetTrackRam()), c.want);
  }
}

// Copies bytes into a vector that owns them; a RamView made from it is only valid while the vector
// lives. The view ends right after the last byte, so a string that runs off it meets a zero, which
// stops both readers.
std::vector<RamByte> View(const ByteList& bytes) {
  std::vector<RamByte> v(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) v[i] = bytes[i];
  return v;
}
// Adds no terminator or end mark; a case that needs one puts it in the string itself.
ByteList Text(const std::string& s) { return ByteList(s.begin(), s.end()); }

TEST_F(PersonalityTest, StringReaders) {
  struct Case {
    const char* name;
    ByteList bytes;
    std::string os9;        // Os9String
    std::string printable;  // FormatOs9StringFromSlice
  };
  // Longer than both limits, the 256 characters of a name and the 301 of a printable string.
  const std::string p400(400, 'a');
  const Case cases[] = {
      {"end mark on the last character", {'S', 'h', 'e', 'l', 'l' | 0x80, 'x'}, "Shell", "Shell"},
      {"a blank ends a name, not a printable string", Text("ab cd\r"), "ab", "ab cd"},
      {"control byte: name stops, printable shows ?", {'a', 0x01, 'b', 0x00}, "a", "a?b"},
      {"end-marked control byte", {'a', 0x81, 'b'}, "a", "a?"},
      {"CR with bit 7 is not a terminator", {'a', 0x8D, 'b'}, "a", "a?"},
      {"LF and NUL end the printable string", Text("x\ny"), "x", "x"},
      {"bytes past the end of the image are zeros", Text("tail"), "tail", "tail"},
      {"400 printable characters without an end mark", Text(p400), std::string(256, 'a'),
       std::string(301, 'a') + "???"},
      {"terminator right after the 300th span character", Text(std::string(300, 'b') + "\r"),
       std::string(256, 'b'), std::string(300, 'b')},
      {"terminator one later still gets the marker", Text(std::string(301, 'c') + "\r"),
       std::string(256, 'c'), std::string(301, 'c') + "???"},
      {"end mark on the 301st character", Text(std::string(300, 'd') + "\xe4"), std::string(256, 'd'),
       std::string(301, 'd')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = View(c.bytes);
    EXPECT_EQ(Os9String(0, v), c.os9);
    EXPECT_EQ(FormatOs9StringFromSlice(0, v), c.printable);
  }
}

// A mirror holding hellomod at $0500, $2000 and $FEE0 (that last one reaching into
// the I/O page), a module of $100 bytes at $4000 and the bytes of a module
// with a broken parity at $6000.
std::shared_ptr<Coco1Ram> ScanMirror() {
  ByteList broken = MakeModule(0x40, "Bad", 0, 0, 0);
  // Byte 8 is the last one under the parity. The sync bytes stay intact, so only the parity check
  // can keep this module out of the list.
  broken[8] ^= 1;
  return MirrorWith({{0x0500, HelloModule()},
                     {0x2000, HelloModule()},
                     {0x4000, MakeModule(0x100, "Big", 9, 8, 7)},
                     {0x6000, broken},
                     {0xFEE0, HelloModule()}});
}

TEST_F(PersonalityTest, Level1LookupThroughTheScan) {
  auto ram = ScanMirror();
  // One state serves all the cases, so the list of modules found by an early lookup is there for
  // the later ones.
  Level1Modules state;
  struct Case {
    uint32_t addr;
    ModuleOffset want;
  };
  // Two marks tell the misses apart: "~~" for addresses outside 0x0500 to 0xFF00 and "^^" for
  // those inside that belong to no module. The upper limit beats a match: the module at 0xFEE0
  // reaches 0xFF13, yet 0xFF00 is answered with offset 0x20 and 0xFF01 with "~~".
  const Case cases[] = {
      {0x0000, {"~~", 0x0000}},        {0x04FF, {"~~", 0x04FF}},      {0x0500, {kHelloId, 0}},
      {0x0533, {kHelloId, 0x33}},      {0x0534, {"^^", 0x0534}},      {0x2010, {kHelloId, 0x10}},
      {0x4000, {"big.0100090807", 0}}, {0x40FF, {"big.0100090807", 0xFF}}, {0x4100, {"^^", 0x4100}},
      {0x6000, {"^^", 0x6000}},        {0xFF00, {kHelloId, 0x20}},    {0xFF01, {"~~", 0xFF01}},
      {0x12345, {"~~", 0x12345}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    EXPECT_EQ(Level1MemoryModuleOf(ram, state, c.addr), c.want);
  }
  // Four of the five placed modules; the one with the broken parity is missing.
  EXPECT_EQ(state.InitialMemoryModules.size(), 4u);
}

TEST_F(PersonalityTest, Level1LookupThroughTheModuleDirectory) {
  ByteList big = MakeModule(0x100, "Big", 9, 8, 7);
  ByteList low = MakeModule(0x40, "Low", 1, 1, 1);
  ByteList nosync = MakeModule(0x40, "Gone", 2, 2, 2);
  // Without the first sync byte the entry is passed over, but the walk goes on: the modules of the
  // two entries after it are still found.
  nosync[0] = 0;
  auto ram = MirrorWith({{0x2000, big}, {0x0400, low}, {0x3000, nosync}});
  // Entries: a page-zero address, a module without its sync bytes, then two modules.
  const uint32_t dir = 0x0300;
  for (auto [i, begin] : std::vector<std::pair<uint32_t, uint32_t>>{{0, 0x0040}, {1, 0x3000}, {2, 0x0400}, {3, 0x2000}}) {
    // Entries are four bytes apart and only the first word, the module address, is filled in.
    PutWord(*ram, dir + 4 * i, begin);
  }
  PutWord(*ram, L1_D_ModDir, dir);
  // The end word points just past the last entry: four entries of four bytes make 16.
  PutWord(*ram, L1_D_ModDirEnd, dir + 16);

  Level1Modules state;
  struct Case {
    uint32_t addr;
    ModuleOffset want;
  };
  const Case cases[] = {
      {0x2000, {"big.0100090807", 0}},
      {0x20FF, {"big.0100090807", 0xFF}},
      {0x2100, {"^^", 0x2100}},
      // The directory answers below the module area too.
      {0x0410, {"low.0040010101", 0x10}},
      {0x0040, {"~~", 0x0040}},
      {0x3010, {"^^", 0x3010}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    EXPECT_EQ(Level1MemoryModuleOf(ram, state, c.addr), c.want);
  }

  // An entry past the end word is not walked; then the scan answers.
  PutWord(*ram, L1_D_ModDirEnd, dir + 12);
  EXPECT_EQ(Level1MemoryModuleOf(ram, state, 0x2000), (ModuleOffset{"big.0100090807", 0}));
  EXPECT_FALSE(state.InitialMemoryModules.empty());
  // Zero words mean no directory yet: straight to the scan.
  for (uint32_t zero : {L1_D_ModDir, L1_D_ModDirEnd}) {
    // Both words are restored on each round, so that only one of them is zero at a time.
    PutWord(*ram, L1_D_ModDir, dir);
    PutWord(*ram, L1_D_ModDirEnd, dir + 16);
    PutWord(*ram, zero, 0);
    // A fresh state keeps earlier scans out of the result. Address 0x0410 tells the two routes
    // apart: the directory would name the module "low", while the scan route answers "~~" below
    // 0x0500.
    Level1Modules fresh;
    EXPECT_EQ(Level1MemoryModuleOf(ram, fresh, 0x0410), (ModuleOffset{"~~", 0x0410}));
  }
}

TEST_F(PersonalityTest, Level1NoModulesAnswersEmptyWithoutScanning) {
  // A global option; TearDown resets it for the tests that follow.
  NO_MODULES = true;
  auto ram = ScanMirror();
  Level1Modules state;
  // Without the option these would give "~~", a module and "~~" again. Here the name is empty in
  // each case, and the offset still carries the address.
  for (uint32_t addr : {0x0000u, 0x2000u, 0xFF01u}) {
    EXPECT_EQ(Level1MemoryModuleOf(ram, state, addr), (ModuleOffset{"", addr}));
  }
  EXPECT_TRUE(state.InitialMemoryModules.empty());
  // The scan itself ignores the option and does return modules; the search is what answers empty,
  // and with offset 0 where the Level 1 lookup gives the address.
  EXPECT_EQ(SearchScannedModuleInfo(ScanRamForMemoryModules(ram->GetTrackRam()), 0x2000, ram->GetTrackRam()),
            ModuleOffset{});
}

TEST_F(PersonalityTest, Level1RescansUntilAModuleIsFoundThenKeepsTheList) {
  Level1Modules state;
  auto ram = std::make_shared<Coco1Ram>();
  // A scan that finds nothing must not settle the list, or the module written next would stay
  // unseen.
  EXPECT_EQ(Level1MemoryModuleOf(ram, state, 0x2000), (ModuleOffset{"^^", 0x2000}));

  // Guest writes of a module are seen by the next lookup.
  ByteList hello = HelloModule();
  // Writing through Poke1 needs no separate NoteWrite, unlike the direct copy into the array
  // further down.
  for (size_t i = 0; i < hello.size(); ++i) ram->Poke1(0x2000 + i, hello[i]);
  EXPECT_EQ(Level1MemoryModuleOf(ram, state, 0x2001), (ModuleOffset{kHelloId, 1}));

  // So are bytes loaded into the array, once the loader notes its write.
  Level1Modules loaded;
  auto ram2 = std::make_shared<Coco1Ram>();
  EXPECT_EQ(Level1MemoryModuleOf(ram2, loaded, 0x3000), (ModuleOffset{"^^", 0x3000}));
  ASSERT_TRUE(CopyToTrackRam(ram2->GetTrackRam(), 0x3000, hello));
  ram2->NoteWrite();
  EXPECT_EQ(Level1MemoryModuleOf(ram2, loaded, 0x3000), (ModuleOffset{kHelloId, 0}));

  // And a replaced mirror, whatever its write count.
  Level1Modules replaced;
  // Neither of these two mirrors is poked or has a write noted, so the lookup has to notice the
  // change of mirror itself.
  EXPECT_EQ(Level1MemoryModuleOf(std::make_shared<Coco1Ram>(), replaced, 0x3000), (ModuleOffset{"^^", 0x3000}));
  EXPECT_EQ(Level1MemoryModuleOf(MirrorWith({{0x3000, hello}}), replaced, 0x3000), (ModuleOffset{kHelloId, 0}));

  // Once found, the list is kept: a module written later is not added.
  ASSERT_TRUE(CopyToTrackRam(ram->GetTrackRam(), 0x5000, hello));
  // The write is noted, so the missing module cannot be blamed on an unseen change: the list
  // simply stays fixed once it holds a module.
  ram->NoteWrite();
  EXPECT_EQ(Level1MemoryModuleOf(ram, state, 0x5000), (ModuleOffset{"^^", 0x5000}));
  ASSERT_EQ(state.InitialMemoryModules.size(), 1u);
  EXPECT_EQ(state.InitialMemoryModules[0].Addy, 0x2000u);
}

TEST_F(PersonalityTest, FixedAnswersOfEachPersonality) {
  struct Case {
    const char* name;
    std::shared_ptr<Personality> p;
    std::string hwm;
    bool mmap;
  };
  // The mirror installed here is the fixture's empty CoCo 1 one. Level 2 still says it has an MMU
  // map, since that answer does not depend on the mirror.
  const Case cases[] = {
      {"plain", std::make_shared<Plain>(), "hwm?", false},
      {"level 1", std::make_shared<Os9Level1>(), "", false},
      {"level 2", std::make_shared<Os9Level2>(), "No", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.p->CurrentHardwareMMap(), c.hwm);
    EXPECT_EQ(c.p->HasMMap(), c.mmap);
  }
  // The Level 1 calls below take no mirror and read the_ram, so it has to be installed first.
  Install(ScanMirror());
  Plain plain;
  for (uint32_t addr : {0x0000u, 0x2000u}) EXPECT_EQ(plain.MemoryModuleOf(addr), ModuleOffset{});
  Os9Level1 l1;
  EXPECT_EQ(l1.ModuleId(0x2000), kHelloId);
  // The name of this module starts at offset 0x0D.
  EXPECT_EQ(l1.Os9String(0x200D), "Hello");
}

TEST_F(PersonalityTest, PlainStopsOnOs9Events) {
  Plain plain;
  const uint8_t datas[14] = {0x84};
  // The panics provoked here raise the counter, which is set back at the end so that they do not
  // show up elsewhere.
  int before = panicCount.load();
  for (bool call : {true, false}) {
    try {
      call ? plain.FormatCall(0x84, Os9ApiCallOf(0x84), datas) : plain.FormatReturn(0x84, Os9ApiCallOf(0x84), datas);
      // Reached only if the call returns, which it must not do.
      ADD_FAILURE() << "no panic";
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), call ? "PANIC: Plain: FormatCall" : "PANIC: Plain: FormatReturn");
    }
  }
  panicCount = before;
}

// The 12 registers in frame order: CC A B DP XH XL YH YL UH UL PCH PCL.
using Frame = std::vector<uint8_t>;

// An SWI2 record: the call number, a spare byte, then the frame as pushed (PC low first).
ByteList Swi2(uint8_t num, const Frame& f) {
  // Byte 1 is the spare one and stays 0. With a 12-byte frame the reversed copy puts PCL in byte 2
  // and CC in byte 13.
  ByteList d(2 + f.size(), 0);
  d[0] = num;
  std::copy(f.rbegin(), f.rend(), d.begin() + 2);
  return d;
}

// A call or return: the call number, the frame in register order, the text.
struct TextCase {
  const char* name;
  uint8_t num;
  Frame frame;
  std::string want;
};

TEST_F(PersonalityTest, Level1CallTexts) {
  // Pointers into the middle of this path give its tail: 0x2A19 is nine characters in and reads
  // "shell".
  auto ram = MirrorWith({{0x2A10, Text("/dd/cmds/shell\r")}});
  Install(ram);
  const TextCase cases[] = {
      {"I$Open with its path", 0x84, {0x00, 0x01, 0x00, 0x00, 0x2A, 0x10, 0, 0, 0, 0, 0x12, 0x34},
       "$84 = I$Open ( A=access_mode=01, X=$pathname=2a10=\"/dd/cmds/shell\", )"},
      {"no row: UNKNOWN and four pairs", 0x08, {0xFF, 0x12, 0x34, 0x00, 0x2A, 0x10, 0x00, 0x05, 0x00, 0xFF, 0, 0},
       "$08 = UNKNOWN ( D=1234, X=2a10, Y=0005, U=00ff, )"},
      {"errnum B names the error", 0x0F, {0, 0, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "$0f = F$PErr ( B=errnum=d8=\"E$PNNF\", )"},
      {"errnum B without an entry", 0x0F, {0, 0, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "$0f = F$PErr ( B=errnum=bc=\"\", )"},
      {"D as four digits", 0x07, {0, 0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "$07 = F$Mem ( D=num_bytes_wanted=0005, )"},
      {"X as a number, at least two digits", 0x0A, {0, 0, 0, 0, 0x00, 0x05, 0, 0, 0, 0, 0, 0},
       "$0a = F$Sleep ( X=num_ticks=05, )"},
      {"X as a wider number", 0x0A, {0, 0, 0, 0, 0x12, 0x34, 0, 0, 0, 0, 0, 0}, "$0a = F$Sleep ( X=num_ticks=1234, )"},
      {"A, X, Y and U in order", 0x03, {0, 0x11, 0, 0, 0x2A, 0x19, 0x00, 0x02, 0x01, 0x00, 0, 0},
       "$03 = F$Fork ( A=lang_and_type=11, X=$module_name_ptr=2a19=\"shell\", Y=size_of_param_area=0002, "
       "U=start_of_param_area=0100, )"},
      {"a call using no registers", 0x0C, Frame(12, 0xEE), "$0c = F$ID ( )"},
  };
  // The last case fills every register with 0xEE, so any register printed for a call that uses
  // none would show in the text.
  Os9Level1 l1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(l1.FormatCall(c.num, Os9ApiCallOf(c.num), Swi2(c.num, c.frame)).Text, c.want);
  }

  // Created after the loop, so it holds only the line logged by the next call.
  LogCapture log;
  // Every register byte has its own value, so a swap or a reversed order cannot pass. The PC
  // bytes, 0xCD and 0xEF, appear in the logged line but have no field in Regs.
  auto got = l1.FormatCall(0x84, Os9ApiCallOf(0x84),
                           Swi2(0x84, {0xD0, 0x01, 0x02, 0x03, 0x2A, 0x10, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"d0 01 02 03 2a 10 45 67 89 ab cd ef"});
  const Regs& r = got.Frame;
  EXPECT_EQ((std::vector<uint32_t>{r.cc, r.a, r.b, r.dp, r.d, r.x, r.y, r.u}),
            (std::vector<uint32_t>{0xD0, 0x01, 0x02, 0x03, 0x0102, 0x2A10, 0x4567, 0x89AB}));

  // A record cut short reads the missing bytes as zeros.
  const uint8_t shortRec[] = {0x08, 0x00, 0x99};
  EXPECT_EQ(l1.FormatCall(0x08, nullptr, shortRec).Text, "$08 = UNKNOWN ( D=0000, X=0000, Y=0000, U=0000, )");
}

TEST_F(PersonalityTest, Level1ReturnTexts) {
  Install(MirrorWith({{0x2A10, Text("/dd/cmds/shell\r")}}));
  // Bit 0 of CC, the carry, selects the error text, and the code is then taken from B: 0xD8 is
  // 216. This is decided before the row matters, so a call without a row reports its error in the
  // same way. With carry clear, 0x2A1B points eleven characters into the path and reads "ell".
  const TextCase cases[] = {
      {"I$Open success", 0x84, {0x00, 0x03, 0x00, 0x00, 0x2A, 0x1B, 0, 0, 0, 0, 0x12, 0x37},
       "( RA=path=03, RX=$after_pathname=2a1b=\"ell\", )"},
      {"I$Open error", 0x84, {0x01, 0x00, 0xD8, 0x00, 0x2A, 0x1B, 0, 0, 0, 0, 0x12, 0x37},
       "ERROR(=$d8=216.=E$PNNF=) *** Path Name Not Found ***"},
      {"error without a row", 0x08, {0xFF, 0x00, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "ERROR(=$d8=216.=E$PNNF=) *** Path Name Not Found ***"},
      {"error code without an entry", 0x84, {0x01, 0x00, 0xBC, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "ERROR(=$bc=188.==) ***  ***"},
      {"no row: four pairs", 0x08, {0x00, 0x12, 0x34, 0x00, 0x2A, 0x10, 0x00, 0x05, 0x00, 0xFF, 0, 0},
       "( RD=1234, RX=2a10, RY=0005, RU=00ff)"},
      {"RD and RY as four digits", 0x07, {0x00, 0x01, 0x00, 0x00, 0, 0, 0x7F, 0xFF, 0, 0, 0, 0},
       "( RD=actual_num_bytes=0100, RY=end_of_memory=7fff, )"},
      {"RX without a string when the entry X is a number", 0x0A, {0x00, 0, 0, 0, 0x2A, 0x10, 0, 0, 0, 0, 0, 0},
       "( RX=num_ticks_left=2a10, )"},
      {"RA, RB, RX, RY, RU in order", 0x00, {0x00, 0x11, 0x81, 0, 0x2A, 0x19, 0x12, 0x34, 0x56, 0x78, 0, 0},
       "( RA=lang_and_type=11, RB=attr_and_rev=81, RX=$after_module_name=2a19=\"shell\", "
       "RY=absolute_entry_addr=1234, RU=absolute_header_addr=5678, )"},
  };
  Os9Level1 l1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The frame is passed as it stands: a return record has no call number or spare byte in front
    // and is already in register order.
    EXPECT_EQ(l1.FormatReturn(c.num, Os9ApiCallOf(c.num), c.frame).Text, c.want);
  }
  // Only CC is present and its carry is set, so the error code comes from a missing byte and reads
  // as 0.
  const uint8_t shortRec[] = {0x01};
  EXPECT_EQ(l1.FormatReturn(0x84, Os9ApiCallOf(0x84), shortRec).Text, "ERROR(=$0=0.==) ***  ***");
}

TEST_F(PersonalityTest, Level1StringsReadTheMirrorByCpuAddress) {
  auto ram = MirrorWith({{0x0000, Text("wrap\r")}});
  // Fills the last three bytes of the 64K address space without a terminator, so the reader has to
  // carry on at address 0, where "wrap" and its CR are found.
  CopyToTrackRam(ram->GetTrackRam(), 0xFFFD, Text("end"));
  Install(ram);
  Os9Level1 l1;
  EXPECT_EQ(l1.FormatOs9StringFromRam(0xFFFD), "endwrap");
}

}  // namespace
