/*
 * Checks the CoCo 3 mirror's address translation, guest writes, task maps, process name, map
 * string, start-up state and dump. Most tests are tables of cases: Make sets the global options
 * and flags, replays a list of pokes as the guest would, and the test then compares physical bytes
 * or returned text. Bytes are often planted straight into the array through GetTrackRam, so that
 * reads are checked independently of Poke1.
 */
#include "mirror/coco3_ram.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "base/options.h"

namespace {

using Pokes = std::vector<std::pair<uint32_t, uint8_t>>;

// The machine around a mirror: the options it reads and the flags the
// board sync sets.
struct Machine {
  int32_t level = 0;
  uint32_t bootmode = 0;
  bool coco3 = false;
  bool romMode = false;
  bool mmu256K = false;
};

class Coco3RamTest : public ::testing::Test {
 protected:
  // LEVEL, BOOTMODE and COCO3 are globals, so they are reset on both sides to keep one test's
  // machine out of the next.
  void SetUp() override { ResetOptionsToDefaults(); }
  void TearDown() override { ResetOptionsToDefaults(); }

  // Options and flags come before the pokes because they decide where the I/O page lies. The pokes
  // run in list order, so a register poked early already maps the later ones.
  std::shared_ptr<Coco3Ram> Make(const Machine& m, const Pokes& pokes = {}) {
    LEVEL = m.level;
    BOOTMODE = m.bootmode;
    COCO3 = m.coco3;
    auto ram = std::make_shared<Coco3Ram>();
    ram->SetGimeRomMode(m.romMode);
    ram->SetMmu256K(m.mmu256K);
    for (auto [a, d] : pokes) ram->Poke1(a, d);
    return ram;
  }
};

// All defaults: 128K, with the MMU off because a new array is zero.
const Machine k128{};
const Machine kLevel2{.level = 2};
const Machine kCoco3Basic{.coco3 = true};
const Machine kBoot256{.bootmode = 0x400};

// The mask, size, I/O page address and span length must change together, since callers index the
// span with addresses derived from the others.
TEST_F(Coco3RamTest, ActiveSize) {
  struct Case {
    const char* name;
    Machine m;
    uint32_t mask;
  };
  // Bootmode 0x3FF sets all ten bits below 0x400, which shows that none of them selects 256K.
  const Case cases[] = {
      {"plain", k128, 0x1FFFF},
      {"coco3 option alone", kCoco3Basic, 0x1FFFF},
      {"level 2", kLevel2, 0x3FFFF},
      {"level 3 counts as 2 or more", {.level = 3}, 0x3FFFF},
      {"bootmode bit 0x400", kBoot256, 0x3FFFF},
      {"other bootmode bits", {.bootmode = 0x3FF}, 0x1FFFF},
      {"board reports 256K", {.mmu256K = true}, 0x3FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ram = Make(c.m);
    EXPECT_EQ(ram->RamMask(), c.mask);
    EXPECT_EQ(ram->RamSize(), c.mask + 1);
    EXPECT_EQ(ram->IoPhys(), c.mask - 0xFF);
    EXPECT_EQ(ram->GetTrackRam().size(), c.mask + 1);
  }
}

TEST_F(Coco3RamTest, Translation) {
  struct Case {
    const char* name;
    Machine m;
    Pokes pokes;
    uint32_t logical, physical;
  };
  // Logical 0x2345 is in slot 1 (0x2345 >> 13), so $FFA9 is its register for task 1 and $FFA1 for
  // task 0.
  const Pokes mmuOnTask1 = {{0xFF90, 0x40}, {0xFF91, 0x01}, {0xFFA9, 0x30}};
  // Many $FE20 cases put block 5 in slot 7, so a mapped result is 0xA000 + 0x1E20 = 0x0BE20, and
  // any result ending in 0xFE20 came from the top block. In the bootmode 0x400 case with block
  // 0x1C, 0x38000 + 0x345 gives 0x38345.
  const Case cases[] = {
      {"MMU off, 128K: fixed block 0x38 folds to 8", k128, {}, 0x0000, 0x10000},
      {"I/O page, 128K", k128, {}, 0xFF90, 0x1FF90},
      {"page $FE00 is the top block by default", k128, {}, 0xFE10, 0x1FE10},
      {"MMU off, 256K", kLevel2, {}, 0x1234, 0x31234},
      {"MMU off, top of the map", kLevel2, {}, 0xFDFF, 0x3FDFF},
      {"MMU on, task 1, 128K folds block 0x30 to 0", k128, mmuOnTask1, 0x2345, 0x00345},
      {"MMU on, task 1, 256K", kLevel2, mmuOnTask1, 0x2345, 0x20345},
      {"MMU on, task 0 register used when INIT1 bit 0 clear", k128, {{0xFF90, 0x40}, {0xFFA1, 0x05}, {0xFFA9, 0x30}}, 0x2345,
       0x0A345},
      {"task select uses only bit 0 of INIT1", k128, {{0xFF90, 0x40}, {0xFF91, 0xFE}, {0xFFA1, 0x05}}, 0x2345, 0x0A345},
      {"MMU on leaves the I/O page in the top block", k128, {{0xFF90, 0x40}, {0xFFA7, 0x05}}, 0xFF23, 0x1FF23},
      {"constant page off, ROM-booted: $FE00 mapped", kCoco3Basic, {{0xFF90, 0x40}, {0xFFA7, 0x05}}, 0xFE20, 0x0BE20},
      {"constant page on: $FE00 in the top block", kCoco3Basic, {{0xFF90, 0x48}, {0xFFA7, 0x05}}, 0xFE20, 0x1FE20},
      {"gimeRomMode alone maps $FE00 too", {.romMode = true}, {{0xFF90, 0x40}, {0xFFA7, 0x05}}, 0xFE20, 0x0BE20},
      {"level 2 keeps $FE00 in the top block", {.level = 2, .coco3 = true}, {{0xFF90, 0x40}, {0xFFA7, 0x05}}, 0xFE20,
       0x3FE20},
      {"256K board keeps $FE00 in the top block", {.coco3 = true, .mmu256K = true}, {{0xFF90, 0x40}, {0xFFA7, 0x05}},
       0xFE20, 0x3FE20},
      {"constant page off, MMU off: $FE00 in fixed block 0x3F", kCoco3Basic, {}, 0xFE20, 0x1FE20},
      {"bootmode 0x400, MMU off: the address itself", kBoot256, {}, 0x1234, 0x01234},
      {"bootmode 0x400, MMU off: vectors unmapped", kBoot256, {}, 0xFFFE, 0x0FFFE},
      {"bootmode 0x400: $FF00-$FFEF top block", kBoot256, {}, 0xFFEF, 0x3FFEF},
      {"bootmode 0x400, MMU on: mapped", kBoot256, {{0xFF90, 0x40}, {0xFFA1, 0x1C}}, 0x2345, 0x38345},
      {"bootmode 0x400, MMU on: $FE00 mapped too", kBoot256, {{0xFF90, 0x48}, {0xFFA7, 0x05}}, 0xFE20, 0x0BE20},
      {"bootmode 0x400, MMU on: vectors mapped", kBoot256, {{0xFF90, 0x40}, {0xFFA7, 0x05}}, 0xFFF2, 0x0BFF2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Under bootmode 0x400 the first poke turns the MMU on, yet the next still reaches its
    // register, because $FF00-$FFEF stays in the top block.
    auto ram = Make(c.m, c.pokes);
    EXPECT_EQ(ram->Physical(c.logical), c.physical);
    EXPECT_EQ(ram->PhysicalAddrWithMmu(c.logical), c.physical);
    // A read goes where the translation says.
    StoreByte(ram->GetTrackRam()[c.physical], 0xC3);
    // In the $FF90 case the stored 0xC3 itself sets the MMU bit of INIT0. The read still finds it,
    // since the I/O page does not move with the MMU.
    EXPECT_EQ(ram->Peek1(c.logical), 0xC3);
    EXPECT_EQ(ram->LPeek1(c.logical), 0xC3);
  }
}

TEST_F(Coco3RamTest, LogicalAddressesWrapInsteadOfStopping) {
  // Block 2 in slot 0 sends $0000 to 0x04000. A wrapped access is thus told apart from one that
  // runs on to the next physical byte.
  auto ram = Make(k128, {{0xFF90, 0x40}, {0xFFA0, 0x02}, {0xFFA7, 0x3F}});
  TrackRam ta = ram->GetTrackRam();
  StoreByte(ta[0x1FFFF], 0x12);  // $FFFF in the top block
  StoreByte(ta[0x04000], 0x34);  // $0000 in block 2
  EXPECT_EQ(ram->Peek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram->LPeek2(0xFFFF), 0x1234u);
  EXPECT_EQ(ram->Physical(0x10000), 0x04000u);
  // 0x22345 loses its upper bits and becomes 0x2345.
  EXPECT_EQ(ram->Peek1(0x12345 + 0x10000), ram->Peek1(0x2345));
  // The same wrap must hold for a map given by the caller, with slot 0 again in block 2.
  Mapping m = {0x02, 0, 0, 0, 0, 0, 0, 0x3F};
  EXPECT_EQ(ram->Peek2WithMapping(0xFFFF, m), 0x1234u);
  ram->Poke1(0x10000, 0x56);  // a write wraps the same way
  EXPECT_EQ(ta[0x04000].load(), 0x56);
  // Physical reads skip the MMU: the byte after 0x1FFFF is 0x20000, which folds to 0 in 128K and
  // not to block 2.
  EXPECT_EQ(ram->PPeek2(0x1FFFF), 0x1200u | ta[0].load());
  // 0x24000 & 0x1FFFF is 0x04000, where the wrapped write above went.
  EXPECT_EQ(ram->PPeek1(0x24000), 0x56);  // physical addresses fold into the active size
}

// The MMU is off and its registers are zero here, so the results can come only from the map passed
// in.
TEST_F(Coco3RamTest, GivenTaskMap) {
  auto ram = Make(k128);
  TrackRam ta = ram->GetTrackRam();
  StoreByte(ta[0x0A345], 0x11);
  StoreByte(ta[0x1FE20], 0x22);
  StoreByte(ta[0x0BE20], 0x33);
  StoreByte(ta[0x0BDFF], 0x44);
  StoreByte(ta[0x0A000], 0x55);
  // Slots 1 and 7 both name block 5, at 0x0A000. $2345 goes to 0x0A345 and $FDFF to 0x0BDFF.
  const Mapping m = {0, 0x05, 0, 0, 0, 0, 0, 0x05};
  EXPECT_EQ(ram->Peek1WithMapping(0x2345, m), 0x11);
  EXPECT_EQ(ram->Peek1WithMapping(0xFE20, m), 0x22);  // $FE00 up is always the top block
  EXPECT_EQ(ram->Peek1WithMapping(0xFDFF, m), 0x44);
  // The word straddles the edge of the special page: its high byte comes from block 5, its low
  // byte from the top block at 0x1FE00.
  EXPECT_EQ(ram->Peek2WithMapping(0xFDFF, m), 0x4400u | ta[0x1FE00].load());
  EXPECT_EQ(ram->Peek1WithMapping(0x2000, Mapping{0, 0x25}), 0x55);  // block 0x25 folds to 5 in 128K
  EXPECT_EQ(ram->MapAddrWithMapping(0x2345, m), 0x0A345u);
  // MapAddrWithMapping is pure slot arithmetic, so it differs from Peek1WithMapping for $FE20
  // under the same map.
  EXPECT_EQ(ram->MapAddrWithMapping(0xFE20, m), 0x0BE20u);  // no special pages
  // 0x100 << 13 is 0x200000, beyond the array. The result is left whole, and it is PPeek1 that
  // folds such an address.
  EXPECT_EQ(ram->MapAddrWithMapping(0x2345, Mapping{0, 0x100}), 0x200345u);  // not masked
}

TEST_F(Coco3RamTest, MmuRegistersAsTaskMaps) {
  // Both sizes are tried because the registers move with the I/O page, from 0x1FFA0 to 0x3FFA0.
  for (const Machine& m : {k128, kLevel2}) {
    auto ram = Make(m);
    TrackRam ta = ram->GetTrackRam();
    for (uint32_t i = 0; i < 16; i++) StoreByte(ta[ram->IoPhys() + 0xA0 + i], static_cast<uint8_t>(0x30 + i));
    EXPECT_EQ(ram->HalfNumberToMapping(0), (Mapping{0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37}));
    EXPECT_EQ(ram->HalfNumberToMapping(1), (Mapping{0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F}));
  }
}

// The wanted bytes include places that must stay zero, so a write that lands twice or at the wrong
// address also fails.
TEST_F(Coco3RamTest, Poke1Stores) {
  struct Case {
    const char* name;
    Machine m;
    Pokes pokes;
    std::vector<std::pair<uint32_t, uint8_t>> want;  // physical address, byte
  };
  const Pokes basicText = {{0x0400, 0x41}};
  // The text screen is at physical 0x10400 in 128K with the MMU off, and the copy for CoCo 2
  // readers at 0x00400. Mapping slot 0 to block 3 moves the screen to 0x06400 and ends the
  // copying, while block 8 restores the usual place. The masks work out as 0xC1 & 0x3F = 0x01 for
  // the palette and 0xAB & 0x0F = 0x0B for $FF94.
  const Case cases[] = {
      {"palette keeps 6 bits", k128, {{0xFFB3, 0xFF}}, {{0x1FFB3, 0x3F}}},
      {"palette end $FFBF", k128, {{0xFFBF, 0xC1}}, {{0x1FFBF, 0x01}}},
      {"$FF94 keeps 4 bits", k128, {{0xFF94, 0xAB}}, {{0x1FF94, 0x0B}}},
      {"$FF95 is not masked", k128, {{0xFF95, 0xAB}}, {{0x1FF95, 0xAB}}},
      {"$FFC0 above the palette is not masked", k128, {{0xFFC0, 0xFF}}, {{0x1FFC0, 0xFF}}},
      {"image of $FF22 goes to the I/O page", k128, {{0xFF2A, 0x12}}, {{0x1FF22, 0x12}, {0x1FF2A, 0x00}}},
      {"image of $FF23 in 256K", kLevel2, {{0xFF2F, 0x3C}}, {{0x3FF23, 0x3C}, {0x3FF2F, 0x00}}},
      {"direction register selected: dropped", k128, {{0xFF23, 0x00}, {0xFF22, 0x99}}, {{0x1FF22, 0x00}}},
      {"BASIC text screen copied to $0400", kCoco3Basic, basicText, {{0x10400, 0x41}, {0x00400, 0x41}}},
      {"BASIC text screen end $05FF", kCoco3Basic, {{0x05FF, 0x42}}, {{0x105FF, 0x42}, {0x005FF, 0x42}}},
      {"just past the text screen", kCoco3Basic, {{0x0600, 0x43}}, {{0x10600, 0x43}, {0x00600, 0x00}}},
      {"graphics display: no copy", kCoco3Basic, {{0xFF98, 0x80}, {0x0400, 0x41}}, {{0x10400, 0x41}, {0x00400, 0x00}}},
      {"gimeRomMode without the option copies", {.romMode = true}, basicText, {{0x10400, 0x41}, {0x00400, 0x41}}},
      {"neither ROM mode nor option: no copy", k128, basicText, {{0x10400, 0x41}, {0x00400, 0x00}}},
      {"level 2: no copy", {.level = 2, .coco3 = true}, basicText, {{0x30400, 0x41}, {0x00400, 0x00}}},
      {"256K board: no copy", {.coco3 = true, .mmu256K = true}, basicText, {{0x30400, 0x41}, {0x00400, 0x00}}},
      {"screen mapped outside block 8: no copy",
       kCoco3Basic,
       {{0xFF90, 0x40}, {0xFFA0, 0x03}, {0x0400, 0x41}},
       {{0x06400, 0x41}, {0x00400, 0x00}}},
      {"screen mapped into block 8 by the MMU: copy",
       kCoco3Basic,
       {{0xFF90, 0x40}, {0xFFA0, 0x08}, {0x0400, 0x41}},
       {{0x10400, 0x41}, {0x00400, 0x41}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ram = Make(c.m, c.pokes);
    // Reading by physical address keeps the MMU setting of the case out of the check.
    for (auto [p, want] : c.want) EXPECT_EQ(ram->PPeek1(p), want) << std::hex << p;
  }
}

// A Level 2 process table: INIT1 selects task 1, task 0 maps blocks 0x38..0x3F
// (8..15 in 128K), task 1 maps logical $2000 to physical $4000.
void Level2Process(Coco3Ram& ram, uint8_t id, const std::vector<uint8_t>& name) {
  const Pokes regs = {{0xFFA0, 0x38}, {0xFFA1, 0x39}, {0xFFA2, 0x3A}, {0xFFA3, 0x3B}, {0xFFA4, 0x3C},
                      {0xFFA5, 0x3D}, {0xFFA6, 0x3E}, {0xFFA7, 0x3F}, {0xFFA9, 0x02}, {0xFF91, 0x01}};
  for (auto [a, d] : regs) ram.Poke1(a, d);
  TrackRam ta = ram.GetTrackRam();
  // ASSERT_TRUE needs a function returning void, and on failure it leaves only this lambda, so the
  // later puts still run.
  auto put = [&](uint32_t p, std::vector<uint8_t> bytes) { ASSERT_TRUE(CopyToTrackRam(ta, p, bytes)); };
  // Task 0's block 0x38 folds to 8, so logical $0050 is physical 0x10050 and the descriptor at
  // $1000 is at 0x11000.
  put(0x10050, {0x10, 0x00});        // current process at $1000
  put(0x11000, {id});                // its id
  put(0x11011, {0x20, 0x00});        // its primary module at $2000
  // Task 1 has block 2 in slot 1, so the module at $2000 starts at 0x04000 and offset 0x0D puts
  // its name at 0x0400D.
  put(0x04004, {0x00, 0x0D});        // the module's name offset, read through task 1
  put(0x0400D, name);                // the name, through task 1
  // Task 0's slot 1 folds from 0x39 to 9, physical 0x12000. A name read through the wrong task
  // would show up as WRONG.
  put(0x1200D, {'W', 'R', 'O', 'N', 'G' | 0x80});  // what task 0 would find there
}

// Builds an OS-9 name of n letters from 'a', the last with bit 7 set as the end mark: Letters(3)
// is 0x61, 0x62, 0xE3. n must be at least 1, since back() needs an element.
std::vector<uint8_t> Letters(int n) {
  std::vector<uint8_t> v;
  for (int i = 0; i < n; i++) v.push_back(static_cast<uint8_t>('a' + i));
  v.back() |= 0x80;
  return v;
}

TEST_F(Coco3RamTest, Who) {
  struct Case {
    const char* name;
    uint8_t id;
    std::vector<uint8_t> bytes;
    std::string want;
  };
  // The limit of 12 includes the prefix: "1f:" takes three characters and leaves nine for the
  // name. A space counts as unprintable because the accepted range starts at 0x21, and 0x80
  // becomes '?' and still ends the name.
  const Case cases[] = {
      {"shell", 3, {'S', 'h', 'e', 'l', 0xEC}, "3:Shell"},
      {"20 letters cut at 12 characters", 0x1F, Letters(20), "1f:abcdefghi"},
      {"exactly fits", 0x1F, Letters(9), "1f:abcdefghi"},
      {"unprintable bytes shown as ?", 0x2A, {'a', 0x20, 0x01, 0x7F, 0xE2}, "2a:a???b"},
      {"end bit on an unprintable byte", 5, {'x', 0x80}, "5:x?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ram = Make(k128);
    Level2Process(*ram, c.id, c.bytes);
    EXPECT_EQ(ram->Who(), c.want);
  }

  // The same table gave "3:Shell" above, so an empty result here can come only from the change
  // made just before it.
  auto ram = Make(k128);
  Level2Process(*ram, 3, {'S', 'h', 'e', 'l', 0xEC});
  ram->Poke1(0xFF91, 0x00);
  EXPECT_EQ(ram->Who(), "") << "system task active";
  // Task 1 is selected again so that the zero process pointer is the sole reason for the next
  // empty result.
  ram->Poke1(0xFF91, 0x01);
  StoreByte(ram->GetTrackRam()[0x10050], 0);
  StoreByte(ram->GetTrackRam()[0x10051], 0);
  EXPECT_EQ(ram->Who(), "") << "no current process";
}

TEST_F(Coco3RamTest, CurrentMapString) {
  struct Case {
    const char* name;
    Pokes pokes;
    std::string want;
  };
  // The numbers have no leading zeros, so block 7 prints as "7", and a space precedes the closing
  // bracket. 0x4C sets more bits than the MMU enable, and these must not affect the text.
  const Case cases[] = {
      {"MMU off", {}, "No"},
      {"MMU off, task 1 selected", {{0xFF91, 0x01}}, "No"},
      {"task 1", {{0xFF90, 0x40}, {0xFF91, 0x01}}, "T1[38 30 31 32 33 3d 35 3f ]"},
      {"task 0", {{0xFF90, 0x4C}}, "T0[38 39 3a 3b 3c 3d 3e 3f ]"},
      {"a register changed", {{0xFF90, 0x40}, {0xFFA3, 0x07}}, "T0[38 39 3a 7 3c 3d 3e 3f ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    COCO3 = true;
    // The start-up mirror supplies the preset registers, so a case lists only what it changes.
    auto ram = NewStartupCoco3Ram();
    for (auto [a, d] : c.pokes) ram->Poke1(a, d);
    EXPECT_EQ(ram->CurrentMapString(), c.want);
  }
}

TEST_F(Coco3RamTest, StartupMirror) {
  struct Case {
    const char* name;
    Machine m;
    bool romMode;
    uint32_t io;
  };
  const Case cases[] = {
      {"coco3 without level", kCoco3Basic, true, 0x1FF00},
      {"level 2", {.level = 2}, true, 0x3FF00},
      {"bootmode 0x400", {.bootmode = 0x400, .coco3 = true}, false, 0x3FF00},
      {"other bootmode bits", {.bootmode = 0x3FF, .coco3 = true}, true, 0x1FF00},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The options are set by hand because NewStartupCoco3Ram builds its own mirror and reads them
    // while doing so.
    LEVEL = c.m.level;
    BOOTMODE = c.m.bootmode;
    COCO3 = c.m.coco3;
    auto ram = NewStartupCoco3Ram();
    EXPECT_EQ(ram->GimeRomMode(), c.romMode);
    // The board's flag stays false even where level 2 or the bootmode makes 256K active.
    EXPECT_FALSE(ram->Mmu256K());
    // The physical address is spelled out, so this also proves the presets went to the I/O page of
    // the right size.
    EXPECT_EQ(ram->PPeek1(c.io + 0xA8), 0x38);
    EXPECT_EQ(ram->PPeek1(c.io + 0xA9), 0x30);
    EXPECT_EQ(ram->HalfNumberToMapping(0), (Mapping{0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F}));
    EXPECT_EQ(ram->HalfNumberToMapping(1), (Mapping{0x38, 0x30, 0x31, 0x32, 0x33, 0x3D, 0x35, 0x3F}));
    EXPECT_EQ(ram->PPeek1(c.io + 0x90), 0) << "MMU still off";
  }
}

// Runs DumpTo against a real descriptor and returns what was written.
std::string DumpText(Coco3Ram& ram) {
  FILE* f = tmpfile();
  EXPECT_NE(f, nullptr);
  ram.DumpTo(fileno(f));
  std::string out;
  // DumpTo moved the file offset to the end, so reading has to start over from the beginning.
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  fclose(f);
  return out;
}

TEST_F(Coco3RamTest, Dump) {
  const std::string head = "\n\n((( Coco3Ram__Dump\n";
  const std::string tail = "))) Coco3Ram__Dump\n\n";
  auto ram = Make(k128);
  // With every byte zero, nothing but the framing lines remains.
  EXPECT_EQ(DumpText(*ram), head + tail);

  StoreByte(ram->GetTrackRam()[0x1FF91], 0x01);
  EXPECT_EQ(DumpText(*ram), head + "01ff90: 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n" + tail);

  // Rows beyond the active size are dumped too, and rows come in address order.
  ram->SetMmu256K(true);
  // The span from GetTrackRam covers only the active size, so 256K is switched on for as long as
  // it takes to plant this byte.
  StoreByte(ram->GetTrackRam()[0x3000F], 0xAB);
  StoreByte(ram->GetTrackRam()[0x00000], 0x7F);
  ram->SetMmu256K(false);
  // The dump walks the whole array, so the row at 0x30000 appears though 128K is active again.
  EXPECT_EQ(DumpText(*ram), head + "000000: 7f 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n" +
                                "01ff90: 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n" +
                                "030000: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 ab\n" + tail);

  // A full active array (plus the row beyond it) is written whole, past the writer's buffer.
  for (auto& b : ram->GetTrackRam()) StoreByte(b, 0x11);
  std::string all = DumpText(*ram);
  // 131072 / 16 gives 8192 active rows, plus the row at 0x30000. A row is 7 characters of address
  // and colon, 48 of data and a newline, 56 in all, so the text is 458808 bytes plus framing,
  // about seven times the flush threshold.
  EXPECT_EQ(all.size(), head.size() + tail.size() + (8192 + 1) * (7 + 16 * 3 + 1));
  EXPECT_NE(all.find("\n01fff0: 11 11"), std::string::npos);
}

}  // namespace
