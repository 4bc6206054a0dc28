#include "os9/os9_level2.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/options.h"
#include "mirror/coco3_ram.h"
#include "os9/os9_calls.h"
#include "os9/testing/modules.h"

namespace {

using os9test::ByteList;
using os9test::HelloModule;
using os9test::kHelloId;
using os9test::MakeModule;

ByteList Text(const std::string& s) { return ByteList(s.begin(), s.end()); }

// A 256K CoCo 3 mirror as the_ram, with the run's Level 2 state fresh; both
// are put back afterwards.
class Level2Test : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOptionsToDefaults();
    LEVEL = 2;
    savedRam_ = the_ram.load();
    savedState_ = std::exchange(level2Modules, {});
    ram_ = std::make_shared<Coco3Ram>();
    the_ram.store(ram_);
  }
  void TearDown() override {
    level2Modules = std::move(savedState_);
    the_ram.store(savedRam_);
    ResetOptionsToDefaults();
  }

  void Put(uint32_t phys, const ByteList& bytes) { ASSERT_TRUE(CopyToTrackRam(ram_->GetTrackRam(), phys, bytes)); }
  void PutWord(uint32_t phys, uint32_t w) { Put(phys, {static_cast<uint8_t>(w >> 8), static_cast<uint8_t>(w)}); }
  // Bytes at a CPU address of a process or module map, block by block.
  void PutMapped(const Mapping& m, uint32_t logical, const ByteList& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      Put(ram_->MapAddrWithMapping(static_cast<uint32_t>(logical + i), m) & COCO3_RAM_MASK, {bytes[i]});
    }
  }
  // A DAT image: eight words, with bits above the block number set to show
  // they are ignored.
  void PutDatImage(uint32_t phys, const Mapping& m) {
    for (uint32_t k = 0; k < 8; ++k) PutWord(phys + 2 * k, 0xFFC0 | m[k]);
  }
  // Module-directory entries of (DAT image, module address), and the
  // direct-page words bounding them.
  void PutDirectory(uint32_t at, const std::vector<std::pair<uint32_t, uint32_t>>& entries) {
    for (size_t i = 0; i < entries.size(); ++i) {
      PutWord(at + 8 * i, entries[i].first);
      PutWord(at + 8 * i + 2, 0xAAAA);  // the fields the lookup does not use
      PutWord(at + 8 * i + 4, entries[i].second);
      PutWord(at + 8 * i + 6, 0x5555);
    }
    PutWord(L2_D_ModDir, at);
    PutWord(L2_D_ModDirEnd, static_cast<uint32_t>(at + 8 * entries.size()));
  }
  ModuleOffset Lookup(uint32_t phys) { return Os9Level2().MemoryModuleOf(phys); }

  std::shared_ptr<Coco3Ram> ram_;

 private:
  std::shared_ptr<Rammer> savedRam_;
  Level2Modules savedState_;
};

TEST_F(Level2Test, BootPictureStateRules) {
  Put(0x4000, HelloModule());
  struct Case {
    int from;
    uint32_t phys;
    int to;
  };
  const Case cases[] = {
      {l2stateNew, 0x4010, l2state_2xxx},
      {l2state_2xxx, 0xED00, l2state_2xxx},   {l2state_2xxx, 0xED01, l2state_Exxx},
      {l2state_2xxx, 0x1ED10, l2state_Exxx},  {l2state_2xxx, 0x1EC00, l2state_2xxx},
      {l2state_2xxx, 0x0401, l2state_2xxx},   {l2state_Exxx, 0x0400, l2state_Exxx},
      {l2state_Exxx, 0xED00, l2state_Exxx},   {l2state_Exxx, 0x0401, l2state_ModDir},
      {l2state_Exxx, 0xECFF, l2state_ModDir}, {l2state_Exxx, 0x10500, l2state_ModDir},
      {l2state_Exxx, 0x1ED10, l2state_Exxx},  {l2state_Exxx, 0xFFFF, l2state_Exxx},
      {l2state_ModDir, 0x0401, l2state_ModDir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "state " << c.from << " at $" << std::hex << c.phys);
    Level2Modules state;
    state.l2state = c.from;
    Level2MemoryModuleOf(*ram_, state, c.phys);
    EXPECT_EQ(state.l2state, c.to);
    // Each change of state takes a picture, and nothing else does.
    EXPECT_EQ(state.l2bootModules.size(), c.to == c.from ? 0u : 1u);
  }
}

TEST_F(Level2Test, ARunTakesThreePicturesThenKeepsTheLastBeforeTheDirectory) {
  Put(0x2000, HelloModule());
  // The first lookup only takes the picture, even inside a module.
  EXPECT_EQ(Lookup(0x2010), ModuleOffset{});
  EXPECT_EQ(Lookup(0x2010), (ModuleOffset{kHelloId, 0x10}));

  Put(0x0100, MakeModule(0x40, "Boot", 1, 2, 3));
  EXPECT_EQ(Lookup(0x0110), ModuleOffset{});
  EXPECT_EQ(Lookup(0xED10), ModuleOffset{});
  EXPECT_EQ(Lookup(0x0110), (ModuleOffset{"boot.0040010203", 0x10}));
  EXPECT_EQ(level2Modules.l2state, l2state_Exxx);

  // A new mirror and a new personality carry on with the same state.
  auto next = std::make_shared<Coco3Ram>();
  ASSERT_TRUE(CopyToTrackRam(next->GetTrackRam(), 0, CopyFromTrackRam(ram_->GetTrackRam(), 0, COCO3_RAM_SIZE)));
  ram_ = next;
  the_ram.store(next);
  Put(0x5000, MakeModule(0x40, "Late", 4, 5, 6));
  EXPECT_EQ(Lookup(0x5000), (ModuleOffset{"late.0040040506", 0}));
  EXPECT_EQ(level2Modules.l2state, l2state_ModDir);
  EXPECT_EQ(Os9Level2().RegisteredMemoryModules().size(), 3u);

  // From here on the picture stays; what it lacks goes to the directory.
  Put(0x6000, MakeModule(0x40, "After", 7, 8, 9));
  EXPECT_EQ(Lookup(0x6000), (ModuleOffset{"==", 0x6000}));
  EXPECT_EQ(Lookup(0x2000), (ModuleOffset{kHelloId, 0}));
  EXPECT_EQ(level2Modules.l2bootModules.size(), 3u);
}

// A module of $2100 bytes starting $100 before the end of logical block 1:
// blocks 1, 2 and 3 of its map are physical blocks 5, 9 and $0C.
const Mapping kBigMap = {0x00, 0x05, 0x09, 0x0C, 0x01, 0x02, 0x03, 0x3F};
// Logical block 0 on block $38, beyond the 256K mirror: it folds to $18.
const Mapping kHighMap = {0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
constexpr uint32_t kBigImage = 0x0600, kHighImage = 0x0610, kDirectory = 0x0700;
constexpr const char* kBigId = "big.2100010203";
constexpr const char* kTopId = "top.0040aabbcc";

TEST_F(Level2Test, TheDirectoryWalksEachModuleInPiecesOfItsMap) {
  PutDatImage(kBigImage, kBigMap);
  PutDatImage(kHighImage, kHighMap);
  PutMapped(kBigMap, 0x3F00, MakeModule(0x2100, "Big", 1, 2, 3));
  PutMapped(kHighMap, 0x0100, MakeModule(0x40, "Top", 0xAA, 0xBB, 0xCC));
  // A zero DAT image and a zero module address skip only their own entry.
  PutDirectory(kDirectory, {{0, 0x3F00}, {kBigImage, 0}, {kBigImage, 0x3F00}, {kHighImage, 0x0100}});
  level2Modules.l2state = l2state_ModDir;

  struct Case {
    uint32_t phys;
    ModuleOffset want;
  };
  const Case cases[] = {
      {0x0BF00, {kBigId, 0}},        {0x0BFFF, {kBigId, 0xFF}},    {0x12000, {kBigId, 0x100}},
      {0x12345, {kBigId, 0x445}},    {0x13FFF, {kBigId, 0x20FF}},  {0x0BEFF, {"==", 0x0BEFF}},
      {0x0A000, {"==", 0x0A000}},    {0x14000, {"==", 0x14000}},   {0x18000, {"==", 0x18000}},
      {0x30100, {kTopId, 0}},        {0x3013F, {kTopId, 0x3F}},    {0x30140, {"==", 0x30140}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.phys);
    EXPECT_EQ(Lookup(c.phys), c.want);
  }

  // The end word bounds the walk.
  PutWord(L2_D_ModDirEnd, kDirectory + 8 * 3);
  EXPECT_EQ(Lookup(0x30100), (ModuleOffset{"==", 0x30100}));
  EXPECT_EQ(Lookup(0x0BF00), (ModuleOffset{kBigId, 0}));
}

TEST_F(Level2Test, ADirectoryEntryWithoutAModuleOrWithoutADirectory) {
  PutDatImage(kBigImage, kBigMap);
  PutMapped(kBigMap, 0x3F00, MakeModule(0x2100, "Big", 1, 2, 3));
  level2Modules.l2state = l2state_ModDir;

  // No sync bytes where an entry points ends the lookup, later entries unread.
  PutDirectory(kDirectory, {{kBigImage, 0x8000}, {kBigImage, 0x3F00}});
  EXPECT_EQ(Lookup(0x0BF00), (ModuleOffset{"=m=", 0x0BF00}));

  for (uint32_t zero : {L2_D_ModDir, L2_D_ModDirEnd}) {
    PutDirectory(kDirectory, {{kBigImage, 0x3F00}});
    PutWord(zero, 0);
    EXPECT_EQ(Lookup(0x0BF00), (ModuleOffset{"==", 0x0BF00}));
  }
}

TEST_F(Level2Test, AnAssembledModuleInTwoMapsHasOneId) {
  ByteList hello = HelloModule();
  ASSERT_EQ(hello.size(), 0x34u);
  // Process A has it at $C010 (block $12); module B at $3FF0, split over
  // blocks $1A and 7. Both copies lie where the boot pictures do not look.
  const Mapping mapA = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x12, 0x3F};
  const Mapping mapB = {0x00, 0x1A, 0x07, 0x03, 0x04, 0x05, 0x06, 0x3F};
  PutMapped(mapA, 0xC010, hello);
  PutMapped(mapB, 0x3FF0, hello);
  PutDatImage(0x0600, mapA);
  PutDatImage(0x0620, mapB);
  PutDirectory(kDirectory, {{0x0600, 0xC010}, {0x0620, 0x3FF0}});

  // The boot run: three pictures, none with a module in them.
  for (uint32_t phys : {0x0E10u, 0xED10u, 0x0500u}) EXPECT_EQ(Lookup(phys), ModuleOffset{});
  ASSERT_EQ(level2Modules.l2state, l2state_ModDir);
  EXPECT_TRUE(level2Modules.l2bootModules.empty());

  struct Case {
    uint32_t phys;
    ModuleOffset want;
  };
  const Case cases[] = {
      {0x24010, {kHelloId, 0}},   {0x24043, {kHelloId, 0x33}}, {0x24044, {"==", 0x24044}},
      {0x35FF0, {kHelloId, 0}},   {0x35FFF, {kHelloId, 0x0F}}, {0x0E000, {kHelloId, 0x10}},
      {0x0E023, {kHelloId, 0x33}}, {0x0E024, {"==", 0x0E024}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.phys);
    EXPECT_EQ(Lookup(c.phys), c.want);
  }
  Os9Level2 l2;
  EXPECT_EQ(l2.GetMappingFromTable(0x0620), mapB);
  EXPECT_EQ(l2.ModuleId(0x3FF0, mapB), kHelloId);
  EXPECT_EQ(l2.Os9StringWithMapping(0x3FF0 + 0x0D, mapB), "Hello");
}

TEST_F(Level2Test, NamesThroughAGivenMap) {
  const Mapping m = {0x00, 0x05, 0x09, 0x0C, 0x01, 0x02, 0x03, 0x04};
  PutMapped(m, 0x3FFD, Text("She"));
  PutMapped(m, 0x4000, {'l', 'l' | 0x80, 'x'});
  PutMapped(m, 0x5F80, Text(std::string(300, 'a')));
  Put(0x3FE10, {'I', 'O' | 0x80});  // $FE00 and up is the top block whatever the map
  struct Case {
    uint32_t addr;
    std::string want;
  };
  const Case cases[] = {
      {0x3FFD, "Shell"},
      {0x5F80, std::string(256, 'a')},  // no end mark: cut at the name cap
      {0xFE10, "IO"},
      {0x13FFD, "Shell"},  // CPU addresses wrap at 64K
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr);
    EXPECT_EQ(Os9StringWithMapping(*ram_, c.addr, m), c.want);
  }
}

TEST_F(Level2Test, CurrentHardwareMMapFollowsTheGuestsRegisterWrites) {
  const uint8_t regs[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                            0x38, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3F};
  for (uint32_t i = 0; i < 16; ++i) ram_->Poke1(0xFFA0 + i, regs[i]);
  struct Case {
    uint8_t init0, init1;
    std::string want;
  };
  const Case cases[] = {
      {0x00, 0x01, "No"},
      {0xBF, 0x01, "No"},
      {0x40, 0x01, "T1(38 30 31 32  33 34 35 3f)"},
      {0x4C, 0x00, "T0(0 1 2 3  4 5 6 7)"},
      {0x40, 0xFE, "T0(0 1 2 3  4 5 6 7)"},
  };
  Os9Level2 l2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ram_->Poke1(0xFF90, c.init0);
    ram_->Poke1(0xFF91, c.init1);
    EXPECT_EQ(l2.CurrentHardwareMMap(), c.want);
  }
  EXPECT_TRUE(l2.HasMMap());
}

// The 12 registers in frame order: CC A B DP XH XL YH YL UH UL PCH PCL.
ByteList Swi2(uint8_t num, const ByteList& frame) {
  ByteList d(2 + frame.size(), 0);
  d[0] = num;
  std::copy(frame.rbegin(), frame.rend(), d.begin() + 2);
  return d;
}

TEST_F(Level2Test, CallAndReturnTextsReadStringsThroughTheLiveMap) {
  // Task 1 maps $2000-$3FFF to block $30 and $4000-$5FFF to $31 (physical
  // $20000 and $22000 in 256K); with the MMU off they are $32000 and $34000.
  const uint8_t task1[8] = {0x38, 0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x3F};
  for (uint32_t i = 0; i < 8; ++i) ram_->Poke1(0xFFA8 + i, task1[i]);
  ram_->Poke1(0xFF91, 0x01);
  Put(0x02A10, Text("/physical\r"));
  Put(0x32A10, Text("/mmu/off\r"));
  Put(0x20A10, Text("/dd/cmds/shell\r"));
  Put(0x21FFC, Text("/dd/"));
  Put(0x22000, Text("x\r"));
  struct Case {
    const char* name;
    uint8_t init0;
    uint32_t x;
    std::string path;
  };
  const Case cases[] = {
      {"MMU off", 0x00, 0x2A10, "/mmu/off"},
      {"task 1", 0x40, 0x2A10, "/dd/cmds/shell"},
      {"across a block boundary", 0x40, 0x3FFC, "/dd/x"},
  };
  Os9Level2 l2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ram_->Poke1(0xFF90, c.init0);
    const uint8_t xh = c.x >> 8, xl = c.x & 0xFF;
    EXPECT_EQ(l2.FormatCall(0x84, Os9ApiCallOf(0x84), Swi2(0x84, {0x00, 0x01, 0, 0, xh, xl, 0, 0, 0, 0, 0x12, 0x34})).Text,
              "$84 = I$Open ( A=access_mode=01, X=$pathname=" + core::Format("%04x", c.x) + "=\"" + c.path + "\", )");
    const uint8_t after = xl + 3;
    EXPECT_EQ(l2.FormatReturn(0x84, Os9ApiCallOf(0x84), ByteList{0x00, 0x03, 0, 0, xh, after, 0, 0, 0, 0, 0x12, 0x37}).Text,
              "( RA=path=03, RX=$after_pathname=" + core::Format("%04x", c.x + 3) + "=\"" + c.path.substr(3) + "\", )");
  }
  EXPECT_EQ(l2.FormatReturn(0x84, Os9ApiCallOf(0x84), ByteList{0x01, 0x00, 0xD8, 0, 0, 0, 0, 0, 0, 0, 0, 0}).Text,
            "ERROR(=$d8=216.=E$PNNF=) *** Path Name Not Found ***");
}

}  // namespace
