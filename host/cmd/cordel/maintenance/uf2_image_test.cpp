/*
 * Builds UF2 images as strings, damages or mixes their blocks, and checks what CheckUf2Image and
 * ReadUf2Image make of them. The small helpers patch header words of good blocks, so a case
 * differs from an accepted image in the one fact it is about. The first two tables ask only
 * whether an image is taken, and the third compares the exact refusal. The file tests then go
 * through ReadUf2Image on real paths, for the bytes returned, the kinds of file refused and the
 * size limit.
 */
#include "maintenance/uf2_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/testing/scratch_dir.h"
#include "maintenance/testing/uf2_image.h"

namespace {

namespace fs = std::filesystem;
using uf2test::kAbsoluteFamily;
using uf2test::kArmNsFamily;
using uf2test::kDataFamily;
using uf2test::kFamilyIdPresent;
using uf2test::kNotMainFlash;
using uf2test::kRiscVFamily;
using uf2test::kRp2040Family;
using uf2test::PutLe32;
using uf2test::Rp2350ErrataBlock;
using uf2test::Uf2Block;
using uf2test::Uf2Image;

// Views the string's bytes in place, so s has to outlive the call, which a temporary argument
// does. The result is empty when the image is taken and the refusal's text otherwise.
std::string Refusal(const std::string& s) {
  return CheckUf2Image(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size())).Message();
}

// Relies on a refusal always carrying a message: both of the check's refusals start with "not a
// UF2 image", so an empty text can only mean no error.
bool IsUf2(const std::string& s) { return Refusal(s).empty(); }

// Works on its own copy, so one good image can serve many cases. at is a byte offset into the
// whole image: 512 per block, then the header field, which is 8 for flags, 12 address, 16 payload
// size, 20 block number, 24 count. So 1024 + 24 is the count in block 2. The four bytes must lie
// inside the string, as PutLe32 does not grow it.
std::string With(std::string image, size_t at, uint32_t v) {
  PutLe32(image, at, v);
  return image;
}

// Each block of image with the given flags, or payload size.
std::string Each(std::string image, size_t field, uint32_t v) {
  // The bound keeps the patch inside whole blocks; a shorter tail is left as it is.
  for (size_t at = 0; at + 512 <= image.size(); at += 512) PutLe32(image, at + field, v);
  return image;
}
// Replaces the whole flags word rather than adding to it, so a caller that still wants the family
// id read must pass kFamilyIdPresent again.
std::string Flagged(const std::string& image, uint32_t flags) { return Each(image, 8, flags); }

// Moves the first block only; ImageAt is the one that moves a whole image.
std::string At(const std::string& block, uint32_t addr) { return With(block, 12, addr); }

// count blocks of family written from base on, 256 bytes apart.
std::string ImageAt(uint32_t count, uint32_t family, uint32_t base) {
  std::string out;
  // An unaligned base shifts every block alike. From 0x20082000 - 511, block 1 starts at
  // 0x20081F01 and its 256 bytes end at 0x20082001, one past SRAM, so that block is not written
  // and the image stays incomplete.
  for (uint32_t n = 0; n < count; ++n) out += At(Uf2Block(n, count, family), base + 256 * n);
  return out;
}

// count blocks into RAM page after page: SRAM's 2080, XIP SRAM's 64, then
// SRAM's again.
std::string RamFill(uint32_t count, uint32_t family = uf2test::kRp2350ArmFamily) {
  std::string out;
  for (uint32_t n = 0; n < count; ++n) {
    // Starting over after page 2143 keeps every address valid: block 2144 of a 2145-block image
    // points at 0x20000000 again. Such an image can then be refused for its count alone, not for
    // where a block points.
    const uint32_t page = n % 2144;
    out += At(Uf2Block(n, count, family), page < 2080 ? 0x20000000 + 256 * page : 0x13FFC000 + 256 * (page - 2080));
  }
  return out;
}

// A three-block build with one more block between its blocks 0 and 1.
std::string BuildAround(const std::string& block) {
  // The position matters: block 0 is already gathered when the extra block arrives. If the extra
  // block starts a transfer of its own, block 0 is lost and blocks 1 and 2 make only two of three,
  // so the image is refused. If it is passed over, all three count. The result thus tells whether
  // the check let the extra block touch the transfer.
  return Uf2Block(0, 3) + block + Uf2Block(1, 3) + Uf2Block(2, 3);
}

// Covers finding blocks on 512-byte boundaries and counting them, mostly with blocks that are good
// apart from the one thing named.
TEST(Uf2Check, SectorsMagicNumbersAndCounts) {
  const std::string whole = Uf2Image(3);
  const std::string errataFirst = Rp2350ErrataBlock() + Uf2Image(5);
  struct Case {
    std::string name, content;
    bool ok;
  };
  // Numbers are gathered in a set, so blocks 0, 0, 1 of 2 complete while 0, 0 stay at one. A count
  // of 0 cannot complete, since even number 0 is not below it. The newline after block 0 moves the
  // later blocks one byte off their sectors, where their magic numbers are no longer seen, and
  // leaves one block of three.
  const Case cases[] = {
      {"whole", whole, true},
      {"one block", Uf2Image(1), true},
      {"errata block first, as the RP2350's tools write it", errataFirst, true},
      {"errata block without its extension tag",
       With(Rp2350ErrataBlock(), 8, uf2test::kFamilyIdPresent) + Uf2Image(2), true},
      {"errata block last", Uf2Image(2) + Rp2350ErrataBlock(), true},
      {"errata block alone", Rp2350ErrataBlock(), false},
      {"two families, both complete", Uf2Image(2) + Uf2Image(3, 0xE48BFF5A), true},
      // The one-block family's transfer completes on its own.
      {"two families interleaved", Uf2Block(0, 2) + Uf2Block(0, 1, kAbsoluteFamily) + Uf2Block(1, 2), true},
      {"a family with a block missing beside a complete one", Uf2Block(0, 3, 0xE48BFF5A) + Uf2Image(2), true},
      {"a family with a block missing", Uf2Image(4).substr(512), false},
      {"every family with a block missing", Rp2350ErrataBlock() + Uf2Image(4).substr(0, 3 * 512), false},
      {"no family id, out of order", Uf2Block(1, 2, 0, 0) + Uf2Block(0, 2, 0, 0), false},
      {"no family id and a family id are two families", Uf2Block(0, 2, 0, 0) + Uf2Block(1, 2), false},
      {"a block twice", Uf2Block(0, 2) + Uf2Image(2), true},
      {"a block missing, another twice", Uf2Block(0, 2) + Uf2Block(0, 2), false},
      {"counts that differ", With(whole, 1024 + 24, 4), false},
      {"counts that differ, each number there", Uf2Block(0, 2) + Uf2Block(1, 3) + Uf2Block(2, 3), false},
      {"counts that differ beside a complete family", With(whole, 1024 + 24, 4) + Uf2Image(1, 0xE48BFF5A), true},
      {"block number past the count", With(whole, 512 + 20, 3), false},
      {"count 0", Uf2Block(0, 0), false},
      {"count far past the file", Uf2Block(0, 0xFFFFFFFF), false},
      {"families claiming more blocks than there are", Uf2Block(0, 2, 1) + Uf2Block(0, 2, 2), false},
      {"first start magic", With(whole, 512, 0x0A324656), false},
      {"second start magic", With(whole, 4, 0), false},
      {"end magic", With(whole, 3 * 512 - 4, 0), false},
      {"end magic of the errata block", With(errataFirst, 508, 0), true},
      {"text", "this is not firmware\n", false},
      {"text of one block's size", std::string(512, 'x'), false},
      {"nothing", "", false},
      {"a byte short of a block", Uf2Image(1).substr(0, 511), false},
      {"a byte past a block", Uf2Image(1) + "\n", true},
      // Sectors the boot loader passes over: a zero sector, text, a line end after the last block.
      {"a zero sector inside", whole.substr(0, 512) + std::string(512, '\0') + whole.substr(512), true},
      {"a zero sector first and a line end last", std::string(512, '\0') + whole + "\r\n", true},
      {"a text sector between blocks", whole.substr(0, 1024) + std::string(512, 'x') + whole.substr(1024), true},
      {"a block moved off its sector", whole.substr(0, 512) + "\n" + whole.substr(512), false},
      {"zero sectors only", std::string(4 * 512, '\0'), false},
      {"an ELF file", "\x7f" "ELF\x02\x01\x01" + std::string(2000, '\0'), false},
      {"cut inside a block", whole.substr(0, whole.size() - 100), false},
      {"cut at a block's end", whole.substr(0, 2 * 512), false},
  };
  // EXPECT rather than ASSERT, so one failing case does not hide the rest; the name tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(IsUf2(c.content), c.ok) << c.name;
}

// What the RP2350's boot loader flashes, each fact both ways.
TEST(Uf2Check, TakenWhenTheRp2350BootLoaderFlashesIt) {
  const uint32_t esp32s3 = 0xC47E5767;
  struct Case {
    std::string name, content;
    bool ok;
  };
  // Most rows turn on whether a block resets the transfer. In the repeated-block row, the third
  // block starts afresh with number 1 and the fourth adds 0, which completes two. An ARM-NS block
  // into RAM is not taken and leaves the build alone, while the same block into flash drops it.
  // The first block taken also settles RAM or flash for its transfer, so a later block on the
  // other side is not written. The 2145-block RAM image gathers nothing, yet the build after it
  // has another count and starts clean.
  const Case cases[] = {
      // A transfer is one (family, count) pair; another pair drops it.
      {"errata block, then an RP2350 build", Rp2350ErrataBlock() + Uf2Image(3), true},
      {"errata block, then a build cut short", Rp2350ErrataBlock() + Uf2Image(3).substr(0, 1024), false},
      {"errata block, then its own block 1", Rp2350ErrataBlock() + Uf2Block(1, 2, kAbsoluteFamily), true},
      {"errata block, a build's block 0, then the errata's block 1",
       Rp2350ErrataBlock() + Uf2Block(0, 3) + Uf2Block(1, 2, kAbsoluteFamily), false},
      {"RP2040 build", Uf2Image(3, kRp2040Family), false},
      {"universal build: RP2040 blocks, then an RP2350 family", Uf2Image(3, kRp2040Family) + Uf2Image(3, kRiscVFamily),
       true},
      {"universal build cut in its RP2350 part",
       Uf2Image(3, kRp2040Family) + Uf2Image(3, kRiscVFamily).substr(0, 1024), false},
      {"ESP32-S3 build", Uf2Image(3, esp32s3), false},
      {"an RP2040 block inside a build", BuildAround(Uf2Block(0, 1, kRp2040Family)), true},
      {"an ESP32-S3 block inside a build", BuildAround(Uf2Block(0, 1, esp32s3)), true},
      {"an RP2350 family's block inside a build", BuildAround(Uf2Block(0, 2, kRiscVFamily)), false},
      {"the build's family with another count inside it", BuildAround(Uf2Block(1, 4)), false},
      {"the count changing, then the build again whole", Uf2Block(0, 3) + Uf2Block(1, 4) + Uf2Image(3), true},
      {"two families interleaved block by block",
       Uf2Block(0, 2) + Uf2Block(0, 2, kRiscVFamily) + Uf2Block(1, 2) + Uf2Block(1, 2, kRiscVFamily), false},
      {"a block repeated after its transfer was dropped",
       Uf2Block(0, 2) + Uf2Block(0, 2, kRiscVFamily) + Uf2Block(1, 2) + Uf2Block(0, 2), true},
      // Outside RAM a partition table may take data and ARM-NS.
      {"data build", Uf2Image(2, kDataFamily), true},
      {"ARM-NS build", Uf2Image(2, kArmNsFamily), true},
      {"an ARM-NS block inside a build", BuildAround(Uf2Block(0, 2, kArmNsFamily)), false},
      {"an ARM-NS block into RAM inside a build", BuildAround(At(Uf2Block(0, 2, kArmNsFamily), 0x20000000)), true},
      // Flags: the family flag present, "not main flash" absent.
      {"no family flag", Flagged(Uf2Image(3), 0), false},
      {"an extra block without the family flag", BuildAround(Uf2Block(0, 2, kRiscVFamily, 0)), true},
      {"not main flash", Flagged(Uf2Image(3), kFamilyIdPresent | kNotMainFlash), false},
      {"an extra block of the build's family, another count, flagged not main flash",
       BuildAround(Uf2Block(0, 9, uf2test::kRp2350ArmFamily, kFamilyIdPresent | kNotMainFlash)), true},
      {"other flags beside the family flag", Flagged(Uf2Image(3), kFamilyIdPresent | 0x8000 | 0x4000), true},
      // The payload is 256 bytes.
      {"one block's payload 255", With(Uf2Image(3), 512 + 16, 255), false},
      {"every payload 476", Each(Uf2Image(3), 16, 476), false},
      {"an extra block with a payload of 476", BuildAround(With(Uf2Block(0, 2, kRiscVFamily), 16, 476)), true},
      // Flash is 0x10000000 up to 0x12000000, in 256-byte steps.
      {"a build at address 0", ImageAt(3, uf2test::kRp2350ArmFamily, 0), false},
      {"a block not 256-aligned", With(Uf2Image(3), 512 + 12, 0x10000180), false},
      {"the last page of flash", ImageAt(1, kAbsoluteFamily, 0x11FFFF00), true},
      {"just past flash", ImageAt(1, kAbsoluteFamily, 0x12000000), false},
      {"just before flash", ImageAt(1, kAbsoluteFamily, 0x0FFFFF00), false},
      // A block that starts a transfer starts it even where it cannot be written.
      {"an extra block at address 0", BuildAround(At(Uf2Block(0, 2, kRiscVFamily), 0)), false},
      {"an extra RP2040 block at address 0", BuildAround(At(Uf2Block(0, 2, kRp2040Family), 0)), true},
      // RAM: SRAM 0x20000000 up to 0x20082000, XIP SRAM 0x13FFC000 up to 0x14000000, any alignment.
      {"RAM image in SRAM", ImageAt(3, uf2test::kRp2350ArmFamily, 0x20000000), true},
      {"data in SRAM", ImageAt(2, kDataFamily, 0x20000000), true},
      {"ARM-NS in SRAM", ImageAt(2, kArmNsFamily, 0x20000000), false},
      {"RAM image not 256-aligned", ImageAt(2, kRiscVFamily, 0x20000010), true},
      {"RAM image ending at SRAM's end", ImageAt(2, kAbsoluteFamily, 0x20082000 - 512), true},
      {"RAM image one byte past SRAM's end", ImageAt(2, kAbsoluteFamily, 0x20082000 - 511), false},
      {"RAM image in XIP SRAM, to its end", ImageAt(4, kAbsoluteFamily, 0x13FFFC00), true},
      {"RAM image one byte past XIP SRAM's end", ImageAt(4, kAbsoluteFamily, 0x13FFFC01), false},
      {"RAM image with a block into flash", With(ImageAt(2, kRiscVFamily, 0x20000000), 512 + 12, 0x10000100), false},
      {"flash image with a block into RAM", With(Uf2Image(2), 512 + 12, 0x20000100), false},
      // A RAM transfer counts at most the 2144 pages of SRAM and XIP SRAM; a flash transfer may count more.
      {"RAM image filling SRAM and XIP SRAM", RamFill(2144), true},
      {"RAM image of the absolute family filling them", RamFill(2144, kAbsoluteFamily), true},
      {"RAM image one block longer", RamFill(2145), false},
      {"RAM image one block longer, then a build", RamFill(2145) + Uf2Image(3), true},
      {"flash image of as many blocks", Uf2Image(2145), true},
  };
  // The images are built in full before the loop, the largest being a little over 1 MiB.
  for (const auto& c : cases) EXPECT_EQ(IsUf2(c.content), c.ok) << c.name;
}

// The longer message appears only when no block with a family flag belongs to the RP2350's own
// range; one such block, even of a build cut short, brings back the plain text.
TEST(Uf2Check, ARefusalNamesTheFamiliesTheRp2350NeverTakes) {
  const std::string prefix = "not a UF2 image for the RP2350: its blocks are for ";
  struct Case {
    std::string name, content, want;
  };
  // Families are noted before the other flags and the payload size are looked at, so a build
  // flagged not main flash is still named. Without the family flag the field is not read as a
  // family at all, which leaves nothing to name. The fifth family in the longest row is not listed
  // and only adds "and others".
  const Case cases[] = {
      {"RP2040 build", Uf2Image(3, kRp2040Family), prefix + "family 0xE48BFF56 (RP2040)"},
      {"RP2040 build flagged not main flash", Flagged(Uf2Image(3, kRp2040Family), kFamilyIdPresent | kNotMainFlash),
       prefix + "family 0xE48BFF56 (RP2040)"},
      {"ESP32 build", Uf2Image(2, 0x1C5F21B0), prefix + "family 0x1C5F21B0 (ESP32)"},
      {"ESP32-S2 build", Uf2Image(2, 0xBFDD4EEE), prefix + "family 0xBFDD4EEE (ESP32-S2)"},
      {"ESP32-S3 build", Uf2Image(2, 0xC47E5767), prefix + "family 0xC47E5767 (ESP32-S3)"},
      {"ESP32-C3 build", Uf2Image(2, 0xD42BA06C), prefix + "family 0xD42BA06C (ESP32-C3)"},
      {"a family without a name here", Uf2Image(2, 0x12345678), prefix + "family 0x12345678"},
      {"two, each once in the order met",
       Uf2Image(2, kRp2040Family) + Uf2Image(2, 0x1C5F21B0) + Uf2Image(1, kRp2040Family),
       prefix + "families 0xE48BFF56 (RP2040), 0x1C5F21B0 (ESP32)"},
      {"more than four", Uf2Image(1, 1) + Uf2Image(1, 2) + Uf2Image(1, 3) + Uf2Image(1, 4) + Uf2Image(1, 5),
       prefix + "families 0x00000001, 0x00000002, 0x00000003, 0x00000004 and others"},
      {"an RP2350 family beside, cut short", Uf2Image(2, kRp2040Family) + Uf2Image(2).substr(0, 512),
       "not a UF2 image"},
      {"no family flag anywhere", Flagged(Uf2Image(2), 0), "not a UF2 image"},
      {"text", "firmware\n", "not a UF2 image"},
      {"taken", Uf2Image(2, kRp2040Family) + Uf2Image(2), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.content), c.want) << c.name;
}

// Gives each test files under the scratch directory dir_ and one string form for the outcome of a
// read.
class Uf2Files : public ScratchDir {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the content is on disk
  // before the path is returned. Binary mode keeps the bytes as given.
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  // Folds bytes and error into one string, so a single comparison checks both which outcome it was
  // and its content.
  static std::string Text(const core::Result<core::Bytes>& r) {
    return r.ok() ? std::string(r.value().begin(), r.value().end()) : "error: " + r.error().Message();
  }
};

TEST_F(Uf2Files, ReadGivesTheBytesChecked) {
  const std::string image = Rp2350ErrataBlock() + Uf2Image(3);
  EXPECT_EQ(Text(ReadUf2Image(File("fw.uf2", image))), image);
  // The errata block and block 0 of 3 are left: two transfers, each one block in, neither
  // complete.
  EXPECT_EQ(Text(ReadUf2Image(File("half.uf2", image.substr(0, 2 * 512)))), "error: not a UF2 image");
  EXPECT_EQ(Text(ReadUf2Image(File("empty.uf2", ""))), "error: not a UF2 image");
  // The check already succeeds at the build's last block, before it reaches this trailer, but the
  // bytes returned must still include it.
  const std::string trailed = image + std::string(512, '\0') + "\n";
  EXPECT_EQ(Text(ReadUf2Image(File("trailed.uf2", trailed))), trailed);  // copied whole, as checked
  fs::create_directories(dir_ / "adir.uf2");
  EXPECT_EQ(Text(ReadUf2Image((dir_ / "adir.uf2").string())), "error: not a regular file");
  const std::string fifo = (dir_ / "fifo.uf2").string();
  // Without the FIFO the read below would fail for a missing file instead, so the test stops here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Text(ReadUf2Image(fifo)), "error: not a regular file");  // and no wait for a writer
  // A device without an end: it must be refused by its kind, not by reading up to the size limit.
  EXPECT_EQ(Text(ReadUf2Image("/dev/zero")), "error: not a regular file");
  const std::string missing = (dir_ / "missing.uf2").string();
  // Only a failing open names the path in its message; the refusals above do not.
  EXPECT_EQ(Text(ReadUf2Image(missing)), "error: open " + missing + ": No such file or directory");
}

TEST_F(Uf2Files, AtMost64MiB) {
  // 64 MiB in 512-byte blocks is 131072. At 256 payload bytes each they cover 32 MiB, from
  // 0x10000000 exactly up to 0x12000000, so the largest file allowed still has every block inside
  // the flash range.
  const uint32_t most = kMaxUf2ImageBytes / 512;
  std::string image = Uf2Image(most);
  const std::string atLimit = File("limit.uf2", image);
  auto read = ReadUf2Image(atLimit);
  // Stops here on failure, because the next line takes the value, which a failed read does not
  // have.
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read.value().size(), kMaxUf2ImageBytes);
  // One block more, in a family complete on its own: too large all the same.
  image += Uf2Image(1, 0xE48BFF5A);
  // The content would pass the check, so this error can only come from the size limit.
  EXPECT_EQ(Text(ReadUf2Image(File("over.uf2", image))), "error: file is larger than 64 MiB, the limit of a UF2 image");
}

}  // namespace
