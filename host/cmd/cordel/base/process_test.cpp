#include "base/process.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// In a child: the orphan check's answer (bit 0) and whether the kernel then
// stopped a SIGTSTP with its default action (bit 1; resumed, the SIGCONT is
// left pending) or discarded it.
int Verdict() {
  const bool orphaned = OwnProcessGroupOrphaned();
  sigset_t cont;
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  sigprocmask(SIG_BLOCK, &cont, nullptr);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  const timespec now{0, 0};
  const bool stopped = sigtimedwait(&cont, nullptr, &now) == SIGCONT;
  return (orphaned ? 1 : 0) | (stopped ? 2 : 0);
}

constexpr int kOrphaned = 1, kStopped = 2;

// A session leader's group, joined by a process whose parent is in another
// group of the session: the verdicts while it lives, and once it is a zombie.
int JoinedThenZombie() {
  setsid();
  const pid_t leader = getpid();
  int ready[2], go[2];
  if (pipe(ready) != 0 || pipe(go) != 0) return 64;
  if (fork() == 0) {
    setpgid(0, 0);
    close(go[1]);
    pid_t joiner = fork();
    char c = 0;
    if (joiner == 0) {
      // In the group, it waits for the leader's word to end.
      _exit(setpgid(0, leader) == 0 && write(ready[1], "j", 1) == 1 && read(go[0], &c, 1) == 1 ? 0 : 1);
    }
    siginfo_t info;
    waitid(P_PID, joiner, &info, WEXITED | WNOWAIT);  // left unreaped
    if (write(ready[1], "z", 1) == 1) {
      while (read(go[0], &c, 1) > 0) {
      }  // until the leader has ended
    }
    _exit(0);
  }
  char c = 0;
  if (read(ready[0], &c, 1) != 1 || c != 'j') return 65;
  const int live = Verdict();
  if (write(go[1], &c, 1) != 1 || read(ready[0], &c, 1) != 1 || c != 'z') return 66;
  return live | Verdict() << 2;
}

// The exit status of a child running setup, resumed whenever it stops.
int StatusOfChild(int (*setup)()) {
  pid_t child = fork();
  if (child == 0) _exit(setup());
  int status;
  while (waitpid(child, &status, WUNTRACED) == child) {
    if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(child, SIGCONT);
  }
  return -1;
}

TEST(Process, OwnProcessGroupOrphanedAnswersAsTheKernelStops) {
  struct Case {
    const char* name;
    int (*setup)();
    int want;
  };
  const Case cases[] = {
      {"first of a new session", [] { setsid(); return Verdict(); }, kOrphaned},
      {"a new group of this session", [] { setpgid(0, 0); return Verdict(); }, kStopped},
      {"held by a member whose parent is of another group, not by its zombie", JoinedThenZombie,
       kStopped | kOrphaned << 2},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOfChild(c.setup), c.want) << c.name;
}

}  // namespace
