#include "base/process_group.h"

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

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

// The exit status of a child, resumed whenever it stops.
int ResumedStatus(pid_t child) {
  int status;
  while (waitpid(child, &status, WUNTRACED) == child) {
    if (!WIFSTOPPED(status)) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(child, SIGCONT);
  }
  return -1;
}

// The exit status of a child running setup, resumed whenever it stops.
int StatusOfChild(int (*setup)()) {
  pid_t child = fork();
  if (child == 0) _exit(setup());
  return ResumedStatus(child);
}

// In a mount namespace of its own, with /proc mounted anew with options.
bool OwnProc(const char* options) {
  return unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("proc", "/proc", "proc", 0, options) == 0;
}

// First of a new session under a /proc that hides other users' processes.
int BehindHidepid() {
  if (!OwnProc("hidepid=invisible")) return 64;
  setsid();
  return Verdict();
}

// In a pid namespace of its own, a process whose parent is that namespace's
// pid 1, in another group of its session: the namespace's init, unlike the
// system's, links the group.
int ChildOfANamespacesInit() {
  if (unshare(CLONE_NEWPID) != 0) return 64;
  pid_t init = fork();
  if (init == 0) {
    if (!OwnProc(nullptr) || setsid() < 0) _exit(65);
    pid_t member = fork();
    if (member == 0) {
      setpgid(0, 0);
      _exit(Verdict());
    }
    _exit(ResumedStatus(member));
  }
  return ResumedStatus(init);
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

TEST(Process, OwnProcessGroupOrphanedGivesNoAnswerWhereProcMayNotTell) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to mount /proc in a namespace of its own";
  struct Case {
    const char* name;
    int (*setup)();
    int want;
  };
  const Case cases[] = {
      // The kernel discards the stop, but the count may have missed a member.
      {"a /proc mounted with hidepid", BehindHidepid, 0},
      {"a parent that is pid 1 of a child pid namespace", ChildOfANamespacesInit, kStopped},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusOfChild(c.setup), c.want) << c.name;
}

}  // namespace
