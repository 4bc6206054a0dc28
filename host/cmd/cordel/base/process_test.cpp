#include "base/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

TEST(Process, FindProgramTakesOnlyRegularExecutableFilesOnAbsoluteEntries) {
  fs::path dir = fs::temp_directory_path() / ("findprog-" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "tool");  // a directory passes access(X_OK)
  fs::create_directories(dir / "b");
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  fs::create_directories(dir / "c");
  std::ofstream(dir / "c" / "tool") << "#!/bin/sh\n";
  chmod((dir / "c" / "tool").c_str(), 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", ("relative:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string()).c_str(), 1);
  EXPECT_EQ(FindProgram("tool"), (dir / "c" / "tool").string());
  EXPECT_EQ(FindProgram("missing-tool"), "");
  EXPECT_EQ(FindProgram("./x/y"), "./x/y");
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

TEST(Process, RunProgramCombinedReadsNothingAndInterleavesBothOutputs) {
  // cat would block on an inherited stdin; /dev/null ends it at once.
  auto r = RunProgramCombined("/bin/sh", {"sh", "-c", "echo out; echo err >&2; cat; exit 3"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 3);
  EXPECT_EQ(r->output, "out\nerr\n");

  auto slow = RunProgramCombined("/bin/sleep", {"sleep", "10"}, std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "/bin/sleep: killed after 200 ms");
}

TEST(Process, RunTerminalProgramIgnoresOnlyTheStopKeyAndReportsAFailedStart) {
  // What cordel itself ignores or blocks is not handed on.
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGINT);
  sigaddset(&blocked, SIGTSTP);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  auto r = RunTerminalProgram("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, true,
                              std::chrono::seconds(10));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000080000\n");  // SIGTSTP (20) alone

  auto missing = RunTerminalProgram("/nonexistent/stty", {"stty", "-g"}, true, std::chrono::seconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/stty: No such file or directory");
}

}  // namespace
