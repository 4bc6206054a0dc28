#include "core/task.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>

#include "core/exit.h"
#include "core/testing/thread_limit.h"
#include "core/testing/wait.h"

namespace {

TEST(TaskDeathTest, AnExceptionOnTheMainThreadRestoresTheTerminalAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        core::SetRestoreHook([] { core::WriteAll(2, "restored\n"); });
        core::CatchUnhandled("main", []() -> int { throw std::out_of_range("vector::at"); });
      },
      testing::ExitedWithCode(2), "restored\npanic: vector::at\n\ntask main \\[running\\]");
  EXPECT_EQ(core::CatchUnhandled("main", [] { return 7; }), 7);
}

TEST(ExitDeathTest, ExitHooksRunOnceAfterTheRestoreHookInOrder) {
  EXPECT_EXIT(
      {
        core::SetRestoreHook([] { core::WriteAll(2, "restore "); });
        core::AddExitHook([] { core::WriteAll(2, "first "); });
        core::AddExitHook([] { core::WriteAll(2, "second\n"); });
        core::Exit(3);
      },
      testing::ExitedWithCode(3), "^restore first second\n$");
}

// Output that standard output lost fails the run as it fails cat: one line, and status 1 where the run had
// none of its own. A closed reader and a full device both lose it; a write that went through is no failure.
TEST(ExitDeathTest, OutputStandardOutputLostEndsTheRunWithALine) {
  struct Case {
    const char* where;
    int status, want;
    const char* line;
  };
  const Case cases[] = {
      {"/dev/full", 0, 1, "^cordel: cannot write to standard output: No space left on device\n$"},
      {"/dev/full", 3, 3, "^cordel: cannot write to standard output: No space left on device\n$"},
      {"pipe", 0, 1, "^cordel: cannot write to standard output: Broken pipe\n$"},
      {"/dev/null", 0, 0, "^$"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          signal(SIGPIPE, SIG_IGN);
          int fds[2];
          if (std::string(c.where) == "pipe") {
            if (pipe(fds) != 0) _exit(99);
            close(fds[0]);
          } else {
            fds[1] = open(c.where, O_WRONLY);
          }
          if (fds[1] < 0 || dup2(fds[1], 1) != 1) _exit(98);
          core::WriteAll(1, "the label\n");
          core::WriteAll(1, "and more\n");
          core::Exit(c.status);
        },
        testing::ExitedWithCode(c.want), c.line)
        << c.where << " " << c.status;
  }
}

// Two writes that fail for two reasons: the first is the one said.
TEST(ExitDeathTest, TheFirstReasonOutputWasLostIsTheOneSaid) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int full = open("/dev/full", O_WRONLY);
        int fds[2];
        if (full < 0 || pipe(fds) != 0 || dup2(full, 1) != 1) _exit(98);
        core::WriteAll(1, "the label\n");
        close(fds[0]);
        if (dup2(fds[1], 1) != 1) _exit(97);
        core::WriteAll(1, "and more\n");
        core::Exit(0);
      },
      testing::ExitedWithCode(1), "^cordel: cannot write to standard output: No space left on device\n$");
}

// Standard output's reader leaving ends the run as SIGPIPE ends cat, after
// the restore, where SIGPIPE had its default action at start; where it was
// ignored or blocked there, with the line and status 1; once the run was
// ending, with the run's own status and nothing said.
TEST(ExitDeathTest, AReaderThatLeftEndsTheRunAsSigpipeWould) {
  enum Want { Killed, Line, Quiet };
  struct Row {
    const char* what;
    sighandler_t inherited;
    bool blocked, ending;
    Want want;
  };
  const Row rows[] = {
      {"default", SIG_DFL, false, false, Killed},
      {"ignored", SIG_IGN, false, false, Line},
      {"blocked", SIG_DFL, true, false, Line},
      {"ending", SIG_DFL, false, true, Quiet},
  };
  for (const Row& r : rows) {
    auto run = [&r] {
      signal(SIGPIPE, r.inherited);
      sigset_t pipeSet;
      sigemptyset(&pipeSet);
      sigaddset(&pipeSet, SIGPIPE);
      pthread_sigmask(r.blocked ? SIG_BLOCK : SIG_UNBLOCK, &pipeSet, nullptr);
      core::NoteInheritedSignals();
      signal(SIGPIPE, SIG_IGN);  // as cordel runs, for its own sockets
      core::SetRestoreHook([] { core::WriteAll(2, "restored\n"); });
      int fds[2];
      if (pipe(fds) != 0 || dup2(fds[1], 1) != 1) _exit(98);
      close(fds[0]);
      if (r.ending) core::BeginEnding();
      core::WriteAll(1, "the label\n");
      core::Exit(r.ending ? 143 : 0);
    };
    switch (r.want) {
      case Killed:
        EXPECT_EXIT(run(), testing::KilledBySignal(SIGPIPE), "^restored\n$") << r.what;
        break;
      case Line:
        EXPECT_EXIT(run(), testing::ExitedWithCode(1),
                    "^restored\ncordel: cannot write to standard output: Broken pipe\n$")
            << r.what;
        break;
      case Quiet:
        EXPECT_EXIT(run(), testing::ExitedWithCode(143), "^restored\n$") << r.what;
        break;
    }
  }
}

// The reader left is told once, on the writing thread, to whoever ends the run.
TEST(ExitDeathTest, AReaderThatLeftIsToldOnce) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        static std::atomic<int> told{0};
        core::SetReaderLeftHook([] { ++told; });
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[1], 1) != 1) _exit(98);
        close(fds[0]);
        core::WriteAll(1, "one\n");
        core::WriteAll(1, "two\n");
        _exit(told.load());
      },
      testing::ExitedWithCode(1), "");
}

// Without threads a start fails with an error naming the task and the task
// never runs; once threads can be made again the same start works.
TEST(TaskDeathTest, AStartWithoutThreadsIsAnErrorAndTheNextStartWorks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  // A process of its own, without the threads of the tests before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!core::testing::ThreadLimit::Impose()) _exit(3);
        static std::atomic<int> ran{0};
        core::Error err = core::Go("worker", [] { ++ran; });
        auto joined = core::StartTask("joined", [] { ++ran; });
        if (!err || err.Message() != "cannot start the worker task: Resource temporarily unavailable") _exit(4);
        if (joined.ok() || joined.error().Message() != "cannot start the joined task: Resource temporarily unavailable") {
          _exit(5);
        }
        if (!core::testing::ThreadLimit::Lift()) _exit(6);
        if (core::Go("worker", [] { ++ran; })) _exit(7);
        auto t = core::StartTask("joined", [] { ++ran; });
        if (!t.ok()) _exit(8);
        t->join();
        if (!core::testing::WaitFor([] { return ran.load() == 2; })) _exit(9);
        _exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(TaskDeathTest, AVitalTaskThatCannotStartEndsWithOneLineAndStatus1) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  // A process of its own, without the threads of the tests before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        core::SetRestoreHook([] { core::WriteAll(2, "restored\n"); });
        if (!core::testing::ThreadLimit::Impose()) _exit(3);
        core::GoOrExit("signals", [] {});
        _exit(4);
      },
      testing::ExitedWithCode(1), "^restored\ncordel: cannot start the signals task: Resource temporarily unavailable\n");
}

// The ending's interrupter only bounds writes already stuck: without it the ending says so once and goes on.
TEST(TaskDeathTest, AnEndingWithoutItsWriteInterrupterSaysSoAndGoesOn) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        if (!core::testing::ThreadLimit::Impose()) _exit(3);
        core::BeginEnding();
        core::BeginEnding();
        core::WriteAll(2, "went on\n");
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "^No write interrupter: cannot start the write-interrupter task: Resource temporarily unavailable\nwent on\n$");
}

}  // namespace
