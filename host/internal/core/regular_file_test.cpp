/*
 * Checks reads of regular files against real files, a FIFO, a pipe, a device and a directory, with
 * a limit of 4 bytes throughout. Whole reads by path go through readWhole, which flattens success
 * or failure into an Outcome of plain strings that a table can compare. The pipe and tail tests
 * call the readers directly, because they also check what became of the descriptor.
 */
#include "core/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/testing/scratch_dir.h"

namespace {

using RegularFileRead = ScratchDir;

// Opened and read whole with a limit of 4 bytes: the bytes, or the error and the reason it wraps.
struct Outcome {
  std::string bytes, message, reason;
};

Outcome readWhole(const std::string& path) {
  auto fd = core::OpenRegularFile(AT_FDCWD, path, O_RDONLY, path);
  // A failed open is carried into the read's result type, so both kinds of failure leave through
  // the next line.
  auto r = fd.ok() ? core::ReadRegularFile(fd.value(), 4, path) : core::Result<core::Bytes>(fd.error());
  // Unwrap drops the outer layer: "read PATH: larger than 4 bytes" becomes "larger than 4 bytes".
  if (!r.ok()) return {"", r.error().Message(), r.error().Unwrap().Message()};
  return {std::string(r->begin(), r->end()), "", ""};
}

TEST_F(RegularFileRead, TakesARegularFileUpToTheLimitAndRefusesAllElseUnread) {
  const std::string d = dir_.string();
  std::ofstream(d + "/four") << "abcd";
  std::ofstream(d + "/five") << "abcde";
  std::ofstream(d + "/sparse").close();
  // 8 GiB in size with no data written. The shift needs the 64-bit operand, since 33 is too far
  // for an int.
  std::filesystem::resize_file(d + "/sparse", uint64_t{1} << 33);
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  std::filesystem::create_directory(d + "/dir");
  struct Case {
    std::string path;
    Outcome want;
  } cases[] = {
      {d + "/four", {"abcd", "", ""}},
      {d + "/five", {"", "read " + d + "/five: larger than 4 bytes", "larger than 4 bytes"}},
      {d + "/sparse", {"", "read " + d + "/sparse: larger than 4 bytes", "larger than 4 bytes"}},
      {d + "/fifo", {"", "open " + d + "/fifo: not a regular file", "not a regular file"}},
      {"/dev/zero", {"", "open /dev/zero: not a regular file", "not a regular file"}},
      {d + "/dir", {"", "open " + d + "/dir: not a regular file", "not a regular file"}},
      {d + "/none", {"", "open " + d + "/none: No such file or directory", "No such file or directory"}},
  };
  for (const Case& c : cases) {
    Outcome got = readWhole(c.path);
    EXPECT_EQ(got.bytes, c.want.bytes) << c.path;
    EXPECT_EQ(got.message, c.want.message) << c.path;
    EXPECT_EQ(got.reason, c.want.reason) << c.path;
  }
}

TEST_F(RegularFileRead, AnFdThatIsNoRegularFileIsRefusedAndClosed) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // The write end is still open and nothing was written, so an actual read here would block
  // instead of meeting end of file.
  auto r = core::ReadRegularFile(p[0], 4, "the pipe");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "open the pipe: not a regular file");
  EXPECT_EQ(fcntl(p[0], F_GETFD), -1);  // closed: the caller hands it over
  close(p[1]);
}

TEST_F(RegularFileRead, ATailIsTheLastBytesUpToTheLimitAndLeavesTheFdAsItWas) {
  const std::string d = dir_.string();
  std::ofstream(d + "/six") << "abcdef";
  std::ofstream(d + "/three") << "abc";
  ASSERT_EQ(mkfifo((d + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string name, bytes, message;
    // Where the tail starts in the file: 6 bytes less the limit of 4 gives 2, while 3 bytes fit
    // whole and give 0.
    uint64_t from;
  } cases[] = {
      {"six", "cdef", "", 2},
      {"three", "abc", "", 0},
      {"fifo", "", "open " + d + "/fifo: not a regular file", 0},
  };
  for (const Case& c : cases) {
    const std::string path = d + "/" + c.name;
    // Without O_NONBLOCK, opening the FIFO would wait for a writer.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0) << path;
    (void)lseek(fd, 1, SEEK_SET);  // a FIFO has no offset
    // The offset of 1 must not count: "three" still gives "abc", not "bc".
    auto r = core::ReadRegularFileTail(fd, 4, path);
    if (c.message.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(std::string(r->bytes.begin(), r->bytes.end()), c.bytes) << path;
      EXPECT_EQ(r->from, c.from) << path;
      EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 1) << path;  // its offset kept
    } else {
      ASSERT_FALSE(r.ok()) << path;
      EXPECT_EQ(r.error().Message(), c.message);
      EXPECT_TRUE(r.error().Is(core::ErrNotRegularFile()));
    }
    EXPECT_EQ(close(fd), 0) << path;  // still the caller's
  }
}

}  // namespace
