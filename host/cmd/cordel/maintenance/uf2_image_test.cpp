#include "maintenance/uf2_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/scratch_dir.h"
#include "maintenance/testing/uf2_image.h"

namespace {

namespace fs = std::filesystem;
using uf2test::kAbsoluteFamily;
using uf2test::PutLe32;
using uf2test::Rp2350ErrataBlock;
using uf2test::Uf2Block;
using uf2test::Uf2Image;

bool IsUf2(const std::string& s) {
  return IsUf2Image(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

std::string With(std::string image, size_t at, uint32_t v) {
  PutLe32(image, at, v);
  return image;
}

TEST(Uf2Check, TheUf2BlocksHoldOneFamilyComplete) {
  const std::string whole = Uf2Image(3);
  const std::string errataFirst = Rp2350ErrataBlock() + Uf2Image(5);
  struct Case {
    std::string name, content;
    bool ok;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"one block", Uf2Image(1), true},
      {"errata block first, as the RP2350's tools write it", errataFirst, true},
      {"errata block without its extension tag",
       With(Rp2350ErrataBlock(), 8, uf2test::kFamilyIdPresent) + Uf2Image(2), true},
      {"errata block last", Uf2Image(2) + Rp2350ErrataBlock(), true},
      {"errata block alone", Rp2350ErrataBlock(), false},
      {"two families, both complete", Uf2Image(2) + Uf2Image(3, 0xE48BFF5A), true},
      {"two families interleaved", Uf2Block(0, 2) + Uf2Block(0, 1, kAbsoluteFamily) + Uf2Block(1, 2), true},
      {"a family with a block missing beside a complete one", Uf2Block(0, 3, 0xE48BFF5A) + Uf2Image(2), true},
      {"a family with a block missing", Uf2Image(4).substr(512), false},
      {"every family with a block missing", Rp2350ErrataBlock() + Uf2Image(4).substr(0, 3 * 512), false},
      {"no family id, out of order", Uf2Block(1, 2, 0, 0) + Uf2Block(0, 2, 0, 0), true},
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
  for (const auto& c : cases) EXPECT_EQ(IsUf2(c.content), c.ok) << c.name;
}

class Uf2Files : public ScratchDir {
 protected:
  std::string File(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }
  static std::string Text(const core::Result<core::Bytes>& r) {
    return r.ok() ? std::string(r.value().begin(), r.value().end()) : "error: " + r.error().Message();
  }
};

TEST_F(Uf2Files, ReadGivesTheBytesChecked) {
  const std::string image = Rp2350ErrataBlock() + Uf2Image(3);
  EXPECT_EQ(Text(ReadUf2Image(File("fw.uf2", image))), image);
  EXPECT_EQ(Text(ReadUf2Image(File("half.uf2", image.substr(0, 2 * 512)))), "error: not a UF2 image");
  EXPECT_EQ(Text(ReadUf2Image(File("empty.uf2", ""))), "error: not a UF2 image");
  const std::string trailed = image + std::string(512, '\0') + "\n";
  EXPECT_EQ(Text(ReadUf2Image(File("trailed.uf2", trailed))), trailed);  // copied whole, as checked
  fs::create_directories(dir_ / "adir.uf2");
  EXPECT_EQ(Text(ReadUf2Image((dir_ / "adir.uf2").string())), "error: not a regular file");
  const std::string fifo = (dir_ / "fifo.uf2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(Text(ReadUf2Image(fifo)), "error: not a regular file");  // and no wait for a writer
  EXPECT_EQ(Text(ReadUf2Image("/dev/zero")), "error: not a regular file");
  const std::string missing = (dir_ / "missing.uf2").string();
  EXPECT_EQ(Text(ReadUf2Image(missing)), "error: open " + missing + ": No such file or directory");
}

TEST_F(Uf2Files, AtMost64MiB) {
  const uint32_t most = kMaxUf2ImageBytes / 512;
  std::string image = Uf2Image(most);
  const std::string atLimit = File("limit.uf2", image);
  auto read = ReadUf2Image(atLimit);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(read.value().size(), kMaxUf2ImageBytes);
  // One block more, in a family complete on its own: too large all the same.
  image += Uf2Image(1, 0xE48BFF5A);
  EXPECT_EQ(Text(ReadUf2Image(File("over.uf2", image))), "error: file is larger than 64 MiB, the limit of a UF2 image");
}

}  // namespace
