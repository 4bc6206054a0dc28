/*
 * Checks that a target keeps its old contents until Commit and that no temporary file outlives a
 * failure or an abandoned write. The tests work in a scratch directory: they plant a file, link or
 * directory at the target, run the write in an inner scope where the destructor matters, then read
 * the target back and count the directory's entries.
 */
#include "maintenance/replacing_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/file_size_limit.h"
#include "core/testing/scratch_dir.h"
#include "core/format.h"

namespace {

namespace fs = std::filesystem;

class Replacing : public ScratchDir {
 protected:
  // The iterator also lists dot files, so a leftover temporary, whose name starts with a dot,
  // raises the count.
  size_t Entries() { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
};

const core::Bytes kNew = {'n', 'e', 'w'};

TEST_F(Replacing, TheTargetChangesOnlyAtCommit) {
  const fs::path target = dir_ / "grab.bin";
  std::ofstream(target) << "old contents";
  {
    auto f = ReplacingFile::Create(target.string());
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_FALSE(f->Write(kNew));
    // The new bytes are still in the temporary file at this point.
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
  // Leaving the scope without Commit ran the destructor, which unlinked the temporary file.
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
  // The rename replaced the link itself, so a regular file now has its name.
  EXPECT_FALSE(fs::is_symlink(dir_ / "grab.png"));
  EXPECT_EQ(Read(dir_ / "grab.png"), "new");
}

TEST_F(Replacing, TargetsThatCannotBeCreated) {
  fs::create_directory(dir_ / "adir");
  struct Case {
    std::string target, error;
  };
  const std::string d = dir_.string();
  // The first error comes from the directory check made up front, the second from opening the
  // temporary file; both must name the target, not the temporary.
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
  // Starts out true, so the check below proves that WriteReplacing cleared it.
  bool atCreate = true;
  core::Error err;
  {
    FileSizeLimit limit(1000);
    ASSERT_TRUE(limit.ok());
    err = WriteReplacing(target.string(), core::Bytes(65536, 0xAA), &atCreate);
  }
  EXPECT_EQ(err.Message(), "write " + target.string() + ": File too large");
  EXPECT_FALSE(atCreate);
  EXPECT_EQ(Read(target), "old contents");
  EXPECT_EQ(Entries(), 1u);
}

}  // namespace
