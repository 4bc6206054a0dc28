#include "maintenance/reflash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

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

}  // namespace
