/*
 * Runs real system programs through each way of starting a child and checks what the child
 * inherits: signal mask, ignored signals and open descriptors. The tests change process-wide state
 * such as PATH, dispositions and descriptors, then put it back, since later tests share the
 * process. Captured output, exit status and error texts show the result.
 */
#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

namespace {

namespace fs = std::filesystem;

TEST(Process, FindProgramTakesOnlyRegularExecutableFilesOnAbsoluteEntries) {
  fs::path dir = fs::temp_directory_path() / ("findprog-" + std::to_string(getpid()));
  fs::create_directories(dir / "a" / "tool");  // a directory passes access(X_OK)
  fs::create_directories(dir / "b");
  // Created without execute permission, so the search must pass over it as it does the directory
  // in a, and reach c.
  std::ofstream(dir / "b" / "tool") << "#!/bin/sh\n";
  fs::create_directories(dir / "c");
  std::ofstream(dir / "c" / "tool") << "#!/bin/sh\n";
  chmod((dir / "c" / "tool").c_str(), 0755);
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  setenv("PATH", ("relative:" + (dir / "a").string() + ":" + (dir / "b").string() + ":" + (dir / "c").string()).c_str(), 1);
  EXPECT_EQ(FindProgram("tool"), (dir / "c" / "tool").string());
  EXPECT_EQ(FindProgram("missing-tool"), "");
  // A name holding a '/' comes back unchanged without a look at the disk, so the path need not
  // exist.
  EXPECT_EQ(FindProgram("./x/y"), "./x/y");
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(dir);
}

TEST(Process, RunProgramCombinedReadsNothingAndInterleavesBothOutputs) {
  // cat would block on an inherited stdin; /dev/null ends it at once.
  auto r = RunProgramCombined("/bin/sh", {"sh", "-c", "echo out; echo err >&2; cat; exit 3"}, std::chrono::seconds(10));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 3);
  // Both descriptors lead to one pipe, so the texts arrive in the order the shell wrote them.
  EXPECT_EQ(r->output, "out\nerr\n");

  // sleep holds the pipe open but writes nothing, so the capture loop polls until the limit, then
  // kills it.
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
  // A blocked mask and ignored signals survive fork and exec, so the child shows them unless the
  // start code resets them.
  pthread_sigmask(SIG_BLOCK, &blocked, &old);
  auto r = RunTerminalProgram("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, true,
                              std::chrono::seconds(10));
  // Restored ahead of the checks, because a failing ASSERT returns from the test at once.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  signal(SIGPIPE, SIG_DFL);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 0);
  // Signal n is bit n - 1 of the mask: 1 << 19 is 0x80000.
  EXPECT_EQ(r->output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000080000\n");  // SIGTSTP (20) alone

  // Here fork succeeds and execve fails; the child sends its errno back through the report pipe,
  // so the caller gets an error rather than status 127.
  auto missing = RunTerminalProgram("/nonexistent/stty", {"stty", "-g"}, true, std::chrono::seconds(10));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "fork/exec /nonexistent/stty: No such file or directory");
}

// A shell that writes the numbers of its open descriptors to the file $1. The
// glob's own directory descriptor is closed again by the time each is tested.
const char* kListFds =
    "out=; for f in /proc/$$/fd/*; do [ -e \"$f\" ] && out=\"$out ${f##*/}\"; done; echo $out > \"$1\"";

TEST(Process, EveryWayOfStartingAProgramHandsOnlyTheStandardDescriptors) {
  // What a library of cordel's or the user's shell left open without close-on-exec.
  int leaky[2];
  ASSERT_EQ(pipe(leaky), 0);
  // F_DUPFD takes the lowest free number from 100 up and leaves close-on-exec clear, which tests
  // descriptors well beyond the first few.
  const int high = fcntl(leaky[1], F_DUPFD, 100);
  ASSERT_GE(high, 100);
  const fs::path listing = fs::temp_directory_path() / ("fds-" + std::to_string(getpid()));
  // After the script, "sh" becomes $0 and the listing's path $1.
  const std::vector<std::string> args{"sh", "-c", kListFds, "sh", listing.string()};
  using Start = std::function<bool()>;
  const std::pair<const char*, Start> starts[] = {
      {"SpawnChild",
       [&] {
         posix_spawn_file_actions_t fa;
         posix_spawn_file_actions_init(&fa);
         pid_t pid = 0;
         int rc = SpawnChild("/bin/sh", args, &fa, true, &pid);
         posix_spawn_file_actions_destroy(&fa);
         int status = 0;
         return rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
       }},
      {"RunProgram", [&] { return RunProgram("/bin/sh", args, false, std::chrono::seconds(10)).ok(); }},
      {"RunProgram capturing", [&] { return RunProgram("/bin/sh", args, true, std::chrono::seconds(10), true).ok(); }},
      {"RunTerminalProgram", [&] { return RunTerminalProgram("/bin/sh", args, true, std::chrono::seconds(10)).ok(); }},
      {"RunProgramCombined", [&] { return RunProgramCombined("/bin/sh", args, std::chrono::seconds(10)).ok(); }},
  };
  for (const auto& [name, start] : starts) {
    // A listing left by the previous start could otherwise pass for this one's.
    fs::remove(listing);
    ASSERT_TRUE(start()) << name;
    std::ifstream in(listing);
    std::stringstream got;
    got << in.rdbuf();
    // The unquoted echo drops the leading space that building the list leaves.
    EXPECT_EQ(got.str(), "0 1 2\n") << name;
  }
  fs::remove(listing);
  for (int fd : {leaky[0], leaky[1], high}) close(fd);
}

}  // namespace
