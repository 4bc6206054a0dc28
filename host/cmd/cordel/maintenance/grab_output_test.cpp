#include "maintenance/grab_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "base/handed_descriptors.h"
#include "base/testing/file_size_limit.h"
#include "core/testing/scratch_dir.h"
#include "core/format.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

core::Bytes Pattern(size_t n) {
  core::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  return b;
}

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Short enough to read when a large transfer goes wrong.
::testing::AssertionResult SameBytes(const std::string& got, const core::Bytes& want) {
  if (got == Text(want)) return ::testing::AssertionSuccess();
  size_t at = 0;
  while (at < got.size() && at < want.size() && static_cast<uint8_t>(got[at]) == want[at]) ++at;
  return ::testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                       << ", first difference at " << at;
}

// Everything a writer sends until it closes, or what came before the deadline.
// The descriptor is non-blocking, so a writer never waits to find a reader.
std::string ReadUntilEnd(int fd, size_t stopAfter = SIZE_MAX) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < stopAfter && std::chrono::steady_clock::now() < deadline) {
    struct pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[65536];
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, stopAfter - got.size()));
    if (n == 0) break;
    if (n > 0) got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class GrabOutput : public ScratchDir {
 protected:
  // Every name under the directory, links and all, to see that nothing was left behind.
  std::vector<std::string> Tree() {
    std::vector<std::string> names;
    for (auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().lexically_relative(dir_).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(GrabOutput, NewAndExistingFilesGetTheBytesWhereTheNameLeadsAndLinksStay) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;
    std::string target, holder;                  // what is written to, and the file that gets the bytes
    std::vector<std::pair<std::string, std::string>> links;  // links that must still read the same
    std::vector<std::string> tree;
  };
  const std::vector<Case> cases = {
      {"new file", [](const fs::path&) {}, "out.bin", "out.bin", {}, {"out.bin"}},
      {"earlier file", [](const fs::path& d) { std::ofstream(d / "out.bin") << "earlier grab"; }, "out.bin",
       "out.bin", {}, {"out.bin"}},
      {"relative link into a directory",
       [](const fs::path& d) {
         fs::create_directory(d / "real");
         std::ofstream(d / "real/grab.bin") << "earlier grab";
         fs::create_symlink("real/grab.bin", d / "out.bin");
       },
       "out.bin", "real/grab.bin", {{"out.bin", "real/grab.bin"}}, {"out.bin", "real", "real/grab.bin"}},
      {"chain of links, the last absolute",
       [](const fs::path& d) {
         std::ofstream(d / "real.bin") << "earlier grab";
         fs::create_symlink(d / "real.bin", d / "b");
         fs::create_symlink("b", d / "a");
       },
       "a", "real.bin", {{"a", "b"}}, {"a", "b", "real.bin"}},
      {"link to a file not there yet", [](const fs::path& d) { fs::create_symlink("made.bin", d / "out.bin"); },
       "out.bin", "made.bin", {{"out.bin", "made.bin"}}, {"made.bin", "out.bin"}},
  };
  const core::Bytes data = Pattern(70000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    c.setUp(dir_);
    // An existing file is written in place: the same inode takes the bytes.
    struct stat before{};
    const bool existed = ::stat((dir_ / c.holder).c_str(), &before) == 0;
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);  // relative names as a user gives them
    bool atCreate = true;
    core::Error err = WriteGrabOutput(c.target, data, &atCreate);
    fs::current_path(cwd);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(atCreate);
    EXPECT_TRUE(SameBytes(Read(dir_ / c.holder), data));
    struct stat after{};
    ASSERT_EQ(::stat((dir_ / c.holder).c_str(), &after), 0);
    if (existed) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    for (const auto& [link, to] : c.links) {
      if (!fs::is_symlink(dir_ / link)) {
        ADD_FAILURE() << link << " is no longer a link";
        continue;
      }
      EXPECT_EQ(fs::read_symlink(dir_ / link).filename(), fs::path(to).filename()) << link;
    }
    EXPECT_EQ(Tree(), c.tree);
  }
}

TEST_F(GrabOutput, AFifoWithAReaderGetsEveryByteAndStaysAFifo) {
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(r, 0);
  RecordHandedDescriptors();  // the reader stands for another program: not one of ours
  auto reader = std::async(std::launch::async, [r] { return ReadUntilEnd(r); });
  const core::Bytes data = Pattern(1 << 20);  // far more than the pipe holds
  core::Error err = WriteGrabOutput(fifo.string(), data);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(SameBytes(reader.get(), data));
  ::close(r);
  struct stat st{};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Tree(), std::vector<std::string>{"pipe"});
}

// What the shell's process substitution and /dev/stdout hand over: an open pipe.
TEST_F(GrabOutput, AnOpenDescriptorOfAPipeIsWrittenThrough) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  RecordHandedDescriptors();  // as if open when the program started
  auto reader = std::async(std::launch::async, [r = p[0]] { return ReadUntilEnd(r); });
  const core::Bytes data = Pattern(300000);
  core::Error err = WriteGrabOutput(core::Format("/dev/fd/%d", p[1]), data);
  ::close(p[1]);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(SameBytes(reader.get(), data));
  ::close(p[0]);
}

// A reader that goes away early: the grab fails, with the write named.
TEST_F(GrabOutput, AReaderLeavingEarlyIsAFailedWrite) {
  auto oldHandler = ::signal(SIGPIPE, SIG_IGN);
  const fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(r, 0);
  RecordHandedDescriptors();  // the reader stands for another program: not one of ours
  auto reader = std::async(std::launch::async, [r] {
    std::string head = ReadUntilEnd(r, 8);
    ::close(r);
    return head;
  });
  bool atCreate = true;
  core::Error err = WriteGrabOutput(fifo.string(), Pattern(1 << 20), &atCreate);
  EXPECT_EQ(reader.get().size(), 8u);
  ::signal(SIGPIPE, oldHandler);
  EXPECT_EQ(err.Message(), "write " + fifo.string() + ": Broken pipe");
  EXPECT_FALSE(atCreate);
}

// A descriptor named by path is written as a stream: at its own offset (or
// appended, when opened so), never truncated, and left open.
TEST_F(GrabOutput, ANamedDescriptorIsWrittenAtItsOffsetAndStaysOpen) {
  struct Case {
    const char* name;
    const char* form;
    int flags;
  };
  const core::Bytes data = Pattern(5000);
  for (const Case& c : {Case{"/dev/fd at an offset", "/dev/fd/%d", O_RDWR},
                        Case{"/proc/self/fd appended", "/proc/self/fd/%d", O_WRONLY | O_APPEND}}) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir_ / "log.bin";
    std::ofstream(file) << "earlier line\n";
    int fd = ::open(file.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    RecordHandedDescriptors();
    if (!(c.flags & O_APPEND)) {
      ASSERT_EQ(::lseek(fd, 0, SEEK_END), 13);
    }
    bool atCreate = true;
    core::Error err = WriteGrabOutput(core::Format(c.form, fd), data, &atCreate);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(atCreate);
    EXPECT_EQ(::write(fd, "after\n", 6), 6) << "the descriptor was closed";
    ::close(fd);
    EXPECT_TRUE(SameBytes(Read(file), [&] {
      core::Bytes want;
      for (char ch : std::string("earlier line\n")) want.push_back(static_cast<uint8_t>(ch));
      want.insert(want.end(), data.begin(), data.end());
      for (char ch : std::string("after\n")) want.push_back(static_cast<uint8_t>(ch));
      return want;
    }()));
    EXPECT_EQ(Tree(), std::vector<std::string>{"log.bin"});
  }
}

TEST_F(GrabOutput, ANamedDescriptorThatIsNotOpenFailsBeforeWriting) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);  // a number no descriptor has now
  const std::string target = core::Format("/dev/fd/%d", fd);
  bool atCreate = false;
  core::Error err = WriteGrabOutput(target, Pattern(10), &atCreate);
  EXPECT_EQ(err.Message(), "open " + target + ": Bad file descriptor");
  EXPECT_TRUE(atCreate);
}

// The program's own descriptors (the wire's pipe, a socket) are no targets,
// by number or by any other name that reopens them: each fails as a closed
// descriptor would, before a byte reaches it.
TEST_F(GrabOutput, OurOwnDescriptorsAreRefusedByEveryName) {
  RecordHandedDescriptors();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, s), 0);
  for (const char* form : {"/dev/fd/%d", "/proc/self/fd/%d", "/dev/fd//%d", "/proc/self/fd/./%d",
                           "/proc/thread-self/fd/%d"}) {
    for (int fd : {p[1], s[0]}) {
      const std::string target = core::Format(form, fd);
      SCOPED_TRACE(target);
      bool atCreate = false;
      core::Error err = WriteGrabOutput(target, Pattern(10), &atCreate);
      const bool socket = fd == s[0];
      // A socket cannot be reopened by a path at all: the kernel refuses that itself.
      if (socket && err.Message() == "open " + target + ": No such device or address") continue;
      EXPECT_EQ(err.Message(), "open " + target + ": Bad file descriptor");
      EXPECT_TRUE(atCreate);
    }
  }
  char buf[16];
  EXPECT_EQ(::read(p[0], buf, sizeof buf), -1) << "bytes reached the pipe";
  EXPECT_EQ(::read(s[1], buf, sizeof buf), -1) << "bytes reached the socket";
  for (int fd : {p[0], p[1], s[0], s[1]}) ::close(fd);
  EXPECT_TRUE(Tree().empty());
}

// Standard output, swapped for a file of the test's for the length of a check.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(::dup(1)) { ::dup2(fd, 1); }
  ~StdoutTo() {
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Where standard output goes, by any name of the same file, the grab's own
// lines go to standard error; every other target keeps them on standard output.
TEST_F(GrabOutput, TheSameFileAsStandardOutputTakesTheLinesToStandardError) {
  const fs::path out = dir_ / "a.bin";
  std::ofstream(out) << "";
  fs::create_symlink("a.bin", dir_ / "link");
  std::ofstream(dir_ / "other.bin") << "";
  int fd = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);  // what "3>&1" hands in
  int other = ::open((dir_ / "other.bin").c_str(), O_WRONLY | O_CLOEXEC);
  StdoutTo redirected(fd);
  RecordHandedDescriptors();
  const int late = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);  // ours, not handed in
  struct Case {
    std::string target;
    int fd;
  };
  for (const Case& c : {Case{"/dev/stdout", 2}, Case{"/dev/fd/1", 2}, Case{"/proc/self/fd/1", 2},
                        Case{core::Format("/dev/fd/%d", copy), 2}, Case{out.string(), 2},
                        Case{(dir_ / "link").string(), 2}, Case{core::Format("/dev/fd/%d", other), 1},
                        Case{core::Format("/dev/fd/%d", late), 1}, Case{(dir_ / "other.bin").string(), 1},
                        Case{(dir_ / "new.bin").string(), 1}, Case{"/dev/stderr", 1}}) {
    EXPECT_EQ(GrabLinesFd(c.target), c.fd) << c.target;
  }
  for (int d : {fd, copy, other, late}) ::close(d);
}

// By the kind of file standard output is, named as /dev/stdout and by its own
// name: a FIFO or a socket carries the grab on as a stream, so the lines leave
// it; a character device (/dev/null, a terminal) keeps nothing to mix them into.
TEST_F(GrabOutput, OnlyAFileThatKeepsTheStreamTakesTheLinesToStandardError) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int fifoFd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  int s[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s), 0);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  const std::string terminal = ::ptsname(master);
  const int slave = ::open(terminal.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(fifoFd, 0);
  ASSERT_GE(null, 0);
  ASSERT_GE(slave, 0);
  struct Case {
    int out;
    std::string name;  // empty: none but the descriptor's
    int lines;
  };
  for (const Case& c : {Case{fifoFd, fifo.string(), 2}, Case{s[0], "", 2}, Case{null, "/dev/null", 1},
                        Case{slave, terminal, 1}}) {
    StdoutTo redirected(c.out);
    RecordHandedDescriptors();
    EXPECT_EQ(GrabLinesFd("/dev/stdout"), c.lines) << c.name;
    if (!c.name.empty()) {
      EXPECT_EQ(GrabLinesFd(c.name), c.lines) << c.name;
    }
  }
  for (int d : {fifoFd, s[0], s[1], null, master, slave}) ::close(d);
}

// A write failing part way (past the file-size limit) is an error naming the
// write. Through a link to a file not there yet nothing is left; an earlier
// file was written in place, so it is the same file still (and the link stays).
TEST_F(GrabOutput, AWriteFailingPartWayIsAnErrorAndLeavesNoOtherFile) {
  struct Case {
    const char* name;
    bool earlier;
  };
  for (const Case& c : {Case{"link to an earlier grab", true}, Case{"link to a file not there yet", false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    struct stat before{};
    if (c.earlier) {
      std::ofstream(dir_ / "real.bin") << "earlier grab";
      ASSERT_EQ(::stat((dir_ / "real.bin").c_str(), &before), 0);
    }
    fs::create_symlink("real.bin", dir_ / "out.bin");
    const std::string target = (dir_ / "out.bin").string();
    core::Error err;
    {
      FileSizeLimit limit(1000);
      ASSERT_TRUE(limit.ok());
      err = WriteGrabOutput(target, Pattern(65536));
    }
    EXPECT_EQ(err.Message(), "write " + target + ": File too large");
    EXPECT_TRUE(fs::is_symlink(dir_ / "out.bin"));
    if (c.earlier) {
      struct stat after{};
      ASSERT_EQ(::stat((dir_ / "real.bin").c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(Tree(), (std::vector<std::string>{"out.bin", "real.bin"}));
    } else {
      EXPECT_EQ(Tree(), std::vector<std::string>{"out.bin"});
    }
  }
}

}  // namespace
