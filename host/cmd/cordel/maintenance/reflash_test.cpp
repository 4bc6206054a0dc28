/*
 * Checks the search for BOOTSEL volumes and the copy onto one, with a scratch tree under /tmp in
 * place of real mounts. The fixture makes a fresh root for each test and deletes it afterwards;
 * the tests put volumes and plain files under it, call collectBootselMounts or copyUf2ToMount, and
 * compare the answer with what is on disk. The pattern list is tested on strings alone.
 */
#include "maintenance/reflash.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "maintenance/testing/uf2_image.h"

namespace {

namespace fs = std::filesystem;
using uf2test::Uf2Image;

class BootselDirs : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/reflashXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override { fs::remove_all(root_); }
  // With info false the directory still matches RP* but lacks the marker file, the case the search
  // must leave out.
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
  // The shared pattern matches RP2350 a second time, plus RP2040, RPNOINFO and RPFILE; the repeat,
  // the unmarked directory and the plain file drop out, so it adds one path.
  EXPECT_EQ(found, (std::vector<std::string>{mine, other}));
}

TEST_F(BootselDirs, CopyWritesTheBytesGivenUnderTheImageName) {
  const std::string dir = Volume("media/ann/RP2350");
  const std::string image = Uf2Image(3);
  // The file itself has changed since it was read: the volume gets what was read.
  const std::string src = File("build/fw.uf2", image.substr(0, 512));
  auto [dest, err] = copyUf2ToMount(src, core::Bytes(image.begin(), image.end()), dir);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(dest, dir + "/fw.uf2");
  std::ifstream in(dest, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), image);
}

TEST_F(BootselDirs, CopyRefusesAnEmptyImageWithoutWriting) {
  const std::string dir = Volume("media/ann/RP2350");
  // The test makes no file at this path: the refusal rests on the empty bytes alone.
  auto [dest, err] = copyUf2ToMount("build/fw.uf2", {}, dir);
  EXPECT_EQ(err.Message(), "invalid UF2 file \"build/fw.uf2\"");
  EXPECT_EQ(dest, "");
  // The one entry is INFO_UF2.TXT; a second would mean the destination had been created.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(BootselDirs, CopyDoesNotFollowALinkAtTheDestination) {
  const std::string dir = Volume("media/ann/RP2350");
  const std::string victim = File("victim", "keep");
  fs::create_symlink(victim, fs::path(dir) / "fw.uf2");
  auto [dest, err] = copyUf2ToMount(File("fw.uf2", "image"), core::Bytes{'i'}, dir);
  EXPECT_TRUE(err);
  // The destination comes back along with the error, so a caller can still name it.
  EXPECT_EQ(dest, dir + "/fw.uf2");
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
}

}  // namespace
