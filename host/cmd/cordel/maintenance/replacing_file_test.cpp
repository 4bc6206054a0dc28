#include "maintenance/replacing_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/format.h"

namespace {

namespace fs = std::filesystem;

class Replacing : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/replXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  size_t Entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

const core::Bytes kNew = {'n', 'e', 'w'};

TEST_F(Replacing, TheTargetChangesOnlyAtCommit) {
  const fs::path target = dir_ / "grab.bin";
  std::ofstream(target) << "old contents";
  {
    auto f = ReplacingFile::Create(target.string());
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_FALSE(f->Write(kNew));
    EXPECT_EQ(Read(target), "old contents");
    ASSERT_FALSE(f->Commit());
  }
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(Replacing, AnAbandonedFileLeavesNothingBehind) {
  const fs::path target = dir_ / "grab.bin";
  std::ofstream(target) << "old contents";
  {
    auto f = ReplacingFile::Create(target.string());
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE(f->Write(kNew));
  }
  EXPECT_EQ(Read(target), "old contents");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(Replacing, ALinkAtTheTargetIsReplacedNotFollowed) {
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, dir_ / "grab.png");
  auto f = ReplacingFile::Create((dir_ / "grab.png").string());
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE(f->Write(kNew));
  ASSERT_FALSE(f->Commit());
  EXPECT_EQ(Read(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "grab.png"));
  EXPECT_EQ(Read(dir_ / "grab.png"), "new");
}

TEST_F(Replacing, TargetsThatCannotBeCreated) {
  fs::create_directory(dir_ / "adir");
  struct Case {
    std::string target, error;
  };
  const std::string d = dir_.string();
  for (const Case& c : {Case{d + "/adir", "open " + d + "/adir: Is a directory"},
                        Case{d + "/missing/x.png", "open " + d + "/missing/x.png: No such file or directory"}}) {
    auto f = ReplacingFile::Create(c.target);
    ASSERT_FALSE(f.ok()) << c.target;
    EXPECT_EQ(f.error().Message(), c.error);
  }
  EXPECT_EQ(Entries(), 1u);
}

// A write that fails part way (here: past the file-size limit) leaves the
// earlier file whole and no temporary behind.
TEST_F(Replacing, AFailedWriteKeepsTheEarlierFile) {
  const fs::path target = dir_ / "grab.bin";
  std::ofstream(target) << "old contents";
  struct rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 1000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  bool atCreate = true;
  core::Error err = WriteReplacing(target.string(), core::Bytes(65536, 0xAA), &atCreate);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(err.Message(), "write " + target.string() + ": File too large");
  EXPECT_FALSE(atCreate);
  EXPECT_EQ(Read(target), "old contents");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
