#include "maintenance/reflash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "maintenance/testing/uf2_image.h"

namespace {

namespace fs = std::filesystem;
using uf2test::PutLe32;
using uf2test::Uf2Block;
using uf2test::Uf2Image;

class BootselDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/reflashXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string Volume(const std::string& rel, bool info = true) {
    fs::create_directories(root_ / rel);
    if (info) std::ofstream(root_ / rel / "INFO_UF2.TXT") << "UF2 Bootloader\n";
    return (root_ / rel).string();
  }
  std::string File(const std::string& rel, const std::string& content) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    return (root_ / rel).string();
  }
  fs::path root_;
};

TEST(BootselPatterns, UserRootsComeFirstAndOnlyWithAUser) {
  EXPECT_EQ(bootselPatterns("ann"),
            (std::vector<std::string>{"/media/ann/RP*", "/run/media/ann/RP*", "/media/*/RP*", "/run/media/*/RP*",
                                      "/Volumes/RP*"}));
  EXPECT_EQ(bootselPatterns(""), (std::vector<std::string>{"/media/*/RP*", "/run/media/*/RP*", "/Volumes/RP*"}));
}

TEST_F(BootselDirs, EachVolumeOnceInPatternOrderAndOnlyWithInfoFile) {
  const std::string mine = Volume("media/ann/RP2350");
  const std::string other = Volume("media/bob/RP2040");
  Volume("media/bob/RPNOINFO", false);
  File("media/bob/RPFILE", "not a directory");
  const std::string r = root_.string();
  // The user's root matches mine first; the shared pattern finds it again,
  // written uncleaned, and must not count it twice.
  auto found = collectBootselMounts({r + "/media/ann/RP*", r + "//media/*/./RP*", r + "/nowhere/RP*"});
  EXPECT_EQ(found, (std::vector<std::string>{mine, other}));
}

TEST_F(BootselDirs, CopyKeepsTheImageNameAndBytes) {
  const std::string dir = Volume("media/ann/RP2350");
  std::string image(3 * 512, '\x55');
  image[7] = '\x9E';
  const std::string src = File("build/fw.uf2", image);
  auto [dest, err] = copyUf2ToMount(src, dir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dest, dir + "/fw.uf2");
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
}

TEST_F(BootselDirs, CopyRefusesUnusableImagesWithoutWriting) {
  const std::string dir = Volume("media/ann/RP2350");
  const std::string empty = File("empty.uf2", "");
  fs::create_directories(root_ / "adir.uf2");
  const std::string missing = (root_ / "missing.uf2").string();
  struct Case {
    std::string path, error;
  };
  for (const Case& c : {Case{empty, "invalid UF2 file \"" + empty + "\""},
                        Case{(root_ / "adir.uf2").string(), "invalid UF2 file \"" + (root_ / "adir.uf2").string() + "\""},
                        Case{missing, "stat " + missing + ": No such file or directory"}}) {
    auto [dest, err] = copyUf2ToMount(c.path, dir);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(dest, "");
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(BootselDirs, CopyDoesNotFollowALinkAtTheDestination) {
  const std::string dir = Volume("media/ann/RP2350");
  const std::string victim = File("victim", "keep");
  fs::create_symlink(victim, fs::path(dir) / "fw.uf2");
  auto [dest, err] = copyUf2ToMount(File("fw.uf2", "image"), dir);
  EXPECT_TRUE(err);
  EXPECT_EQ(dest, dir + "/fw.uf2");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

TEST_F(BootselDirs, Uf2CheckWantsWholeBlocksWithTheirMagicAndEveryBlockOfEachFamily) {
  auto with = [](std::string image, size_t at, uint32_t v) {
    PutLe32(image, at, v);
    return image;
  };
  const std::string whole = Uf2Image(3);
  // RP2350 images often begin with one block of a family of its own.
  const std::string twoFamilies = Uf2Block(0, 1, 0xE48BFF57) + Uf2Image(2);
  const std::string noFamily = Uf2Block(1, 2, 0, 0) + Uf2Block(0, 2, 0, 0);
  struct Case {
    std::string name, content;
    bool ok;
  };
  const Case cases[] = {
      {"whole", whole, true},
      {"two families", twoFamilies, true},
      {"no family id, out of order", noFamily, true},
      {"a block twice", Uf2Block(0, 2) + Uf2Image(2), true},
      {"text", "this is not firmware\n", false},
      {"text of one block's size", std::string(512, 'x'), false},
      {"cut inside a block", whole.substr(0, whole.size() - 100), false},
      {"cut at a block's end", whole.substr(0, 2 * 512), false},
      {"a block missing, another twice", Uf2Block(0, 2) + Uf2Block(0, 2), false},
      {"first start magic", with(whole, 512, 0x0A324656), false},
      {"second start magic", with(whole, 4, 0), false},
      {"end magic", with(whole, 3 * 512 - 4, 0), false},
      {"block number past the count", with(whole, 512 + 20, 3), false},
      {"counts disagree", with(whole, 1024 + 24, 4), false},
      {"count 0", Uf2Block(0, 0), false},
      {"count far past the file", Uf2Block(0, 0xFFFFFFFF), false},
      {"families claiming more blocks than there are", Uf2Block(0, 2, 1) + Uf2Block(0, 2, 2), false},
  };
  for (const auto& c : cases) {
    core::Error err = CheckUf2Image(File(c.name, c.content));
    EXPECT_EQ(err ? err.Message() : "", c.ok ? "" : "not a UF2 image") << c.name;
  }

  const std::string fifo = (root_ / "fifo.uf2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(CheckUf2Image(fifo).Message(), "not a UF2 image");  // and no wait for a writer
  EXPECT_EQ(CheckUf2Image(File("empty", "")).Message(), "not a UF2 image");
  const std::string missing = (root_ / "missing.uf2").string();
  EXPECT_EQ(CheckUf2Image(missing).Message(), "open " + missing + ": No such file or directory");
}

}  // namespace
