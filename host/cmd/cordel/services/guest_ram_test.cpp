// Guest addresses through the mirror's map, and a load into a CoCo 3 whose
// MMU blocks are not in order, against the simulated board.
#include "services/guest_ram.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "services/basic.h"
#include "services/load_save.h"
#include "services/testing/board_link.h"
#include "services/testing/pak_archives.h"

namespace {

// Task 0's blocks, from $FFA0; 0x30 + n is physical block n of the first 64K.
// Logical blocks 1 and 2 are physically adjacent, 0 and 1 are not.
const uint8_t kScrambled[8] = {0x30, 0x36, 0x37, 0x33, 0x34, 0x35, 0x31, 0x32};

std::shared_ptr<Coco3Ram> coco3(const uint8_t (&map)[8]) {
  auto ram = std::make_shared<Coco3Ram>();
  for (uint32_t i = 0; i < 8; i++) ram->Poke1(0xFFA0 + i, map[i]);
  ram->Poke1(0xFF90, 0x40);  // MMU on
  return ram;
}

TEST(GuestRam, PiecesBreakOnlyWherePhysicalBlocksDoNotFollow) {
  Coco1Ram flat;
  EXPECT_EQ(GuestPieces(flat, 0x1F00, 0x4000), (std::vector<GuestPiece>{{0x1F00, 0x1F00, 0x4000}}));

  auto rom = NewStartupCoco3Ram();  // the ROM's map: consecutive blocks
  EXPECT_EQ(GuestPieces(*rom, 0x1F00, 0x4000).size(), 1u);
  EXPECT_EQ(GuestPieces(*rom, 0x1F00, 0x4000)[0].Board, rom->Physical(0x1F00));

  auto mixed = coco3(kScrambled);
  EXPECT_EQ(GuestPieces(*mixed, 0x1F00, 0x4200), (std::vector<GuestPiece>{{0x1F00, 0x1F00, 0x100},
                                                                          {0x2000, 0xC000, 0x4000},
                                                                          {0x6000, 0x6000, 0x100}}));
  EXPECT_EQ(GuestPieces(*mixed, 0x2000, 0), std::vector<GuestPiece>{});
  EXPECT_EQ(GuestPieces(*mixed, 0xFFFF, 1), (std::vector<GuestPiece>{{0xFFFF, mixed->Physical(0xFFFF), 1}}));
}

// Addresses and lengths read from guest memory: the top of the address space
// ends a read and refuses a write, it never ends the program.
TEST(GuestRam, RangesPastTheTopShortenReadsAndRefuseWrites) {
  core::Bytes ram(65536, 0);
  ram[0xFFFE] = 0xAB, ram[0xFFFF] = 0xCD;
  boardtest::BoardLink board(ram);
  Coco1Ram mirror;
  struct Read {
    uint32_t guest, length;
    core::Bytes want;
  } reads[] = {
      {0xFFFF, 2, {0xCD}},      {0xFFFE, 0xFFFF, {0xAB, 0xCD}}, {0x10000, 1, {}},
      {0xFFFFFFFF, 2, {}},      {0xFFFE, 0xFFFFFFFF, {0xAB, 0xCD}},
  };
  for (const Read& r : reads) {
    auto got = ReadGuestRam(board.ch(), mirror, r.guest, r.length);
    ASSERT_TRUE(got.ok()) << r.guest;
    EXPECT_EQ(*got, r.want) << std::hex << r.guest << " " << r.length;
  }
  for (uint32_t guest : {0xFFFFu, 0x10000u, 0xFFFFFFFFu}) {
    core::Error err = WriteGuestRam(board.ch(), mirror, guest, core::Bytes{1, 2});
    ASSERT_TRUE(err) << guest;
  }
  EXPECT_EQ(WriteGuestRam(board.ch(), mirror, 0xFFFF, core::Bytes{1, 2}).Message(),
            "2 bytes at 0xFFFF would run past the top of memory");
  EXPECT_FALSE(WriteGuestRam(board.ch(), mirror, 0xFFFE, core::Bytes{1, 2}));
  core::Bytes after = board.Ram();
  EXPECT_EQ(core::Bytes(after.begin() + 0xFFFE, after.end()), (core::Bytes{1, 2}));
  EXPECT_EQ(after[0], 0);  // nothing wrapped round
}

TEST(GuestRam, LoadAndSaveOnACoco3FollowTheMmuMap) {
  // A program from $1F01 across logical blocks 0, 1 and 2.
  std::string listing;
  for (int n = 1; n <= 330; n++) listing += std::to_string(n) + " PRINT \"TWENTY FOUR CHARACTERS..\"\n";
  paktest::ScratchDir dir;
  paktest::WriteFile(dir.path() / "long.bas", listing);
  auto lines = ParseAsciiBasic(listing);
  ASSERT_TRUE(lines.ok());
  const BasicImage image = CompileBasicProgram(*lines, 0x1F01);
  ASSERT_GT(image.End, 0x4000u);

  core::Bytes ram(65536, 0);
  ram[0x19] = 0x1F, ram[0x1A] = 0x01, ram[0x1B] = 0x1F, ram[0x1C] = 0x03, ram[0x27] = 0x7F, ram[0x28] = 0xFF;
  boardtest::BoardLink board(ram);
  auto mirror = coco3(kScrambled);
  the_ram.store(mirror);
  ASSERT_FALSE(ExecuteLoadCommand((dir.path() / "long.bas").string()));

  core::Bytes got = board.Ram();
  const size_t first = 0x2000 - 0x1F01;
  const size_t rest = image.Bytes.size() - first;
  EXPECT_EQ(got[0x1F00], 0);
  EXPECT_EQ(core::Bytes(got.begin() + 0x1F01, got.begin() + 0x2000),
            core::Bytes(image.Bytes.begin(), image.Bytes.begin() + first));
  EXPECT_EQ(core::Bytes(got.begin() + 0xC000, got.begin() + 0xC000 + rest),
            core::Bytes(image.Bytes.begin() + first, image.Bytes.end()));
  EXPECT_EQ(core::Bytes(got.begin() + 0x2000, got.begin() + 0x6000), core::Bytes(0x4000, 0));
  for (size_t i = 0; i < image.Bytes.size(); i += 97) EXPECT_EQ(mirror->Peek1(0x1F01 + i), image.Bytes[i]) << i;

  ASSERT_FALSE(ExecuteSaveCommand((dir.path() / "back.bas").string()));
  std::string back = paktest::ReadFile(dir.path() / "back.bas");
  EXPECT_EQ(back.substr(3), std::string(image.Bytes.begin(), image.Bytes.end()));
  the_ram.store(nullptr);
}

}  // namespace
