#include "core/exit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include "core/testing/wait.h"

namespace {

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) r = fds[0], w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  int Capacity() const { return fcntl(r, F_GETPIPE_SZ); }
  int Held() const {
    int n = 0;
    return ioctl(r, FIONREAD, &n) == 0 ? n : -1;
  }
  bool Full() const { return Held() == Capacity(); }
  void Fill() {
    const int flags = fcntl(w, F_GETFL);
    fcntl(w, F_SETFL, flags | O_NONBLOCK);
    const std::string chunk(4096, 'x');
    while (write(w, chunk.data(), chunk.size()) > 0) {
    }
    fcntl(w, F_SETFL, flags);
  }
  std::string ReadAll() {
    std::string got;
    char buf[65536];
    ssize_t n;
    while ((n = read(r, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    return got;
  }
};

// A descriptor someone else made non-blocking is read by a reader who comes
// late: every byte still reaches it, in order.
TEST(WriteAll, WaitsForRoomOnANonBlockingDescriptor) {
  Pipe p;
  ASSERT_GE(p.w, 0);
  fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK);
  std::string sent;
  for (int i = 0; sent.size() < 1 << 20; ++i) sent += "guest line " + std::to_string(i) + "\n";
  const int w = p.w;
  p.w = -1;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    core::WriteAll(w, sent);
    close(w);
    done = true;
  });
  // The reader is late: the pipe fills up first.
  EXPECT_TRUE(core::testing::WaitFor([&] { return done.load() || p.Full(); }));
  const std::string got = p.ReadAll();
  writer.join();
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

// A last line waits only the time a write takes: it is dropped where the
// reader takes nothing, blocking or not, and written where it takes it.
TEST(WriteLast, DropsALineNobodyTakesAndWritesOneTheReaderTakes) {
  struct Case {
    const char* what;
    bool full, nonBlocking, drained, written;
  };
  const Case cases[] = {
      {"room", false, false, false, true},
      {"full and unread", true, false, false, false},
      {"full, non-blocking and unread", true, true, false, false},
      {"full, then read", true, false, true, true},
  };
  for (const Case& c : cases) {
    Pipe p;
    ASSERT_GE(p.w, 0);
    if (c.full) p.Fill();
    if (c.nonBlocking) fcntl(p.w, F_SETFL, fcntl(p.w, F_GETFL) | O_NONBLOCK);
    std::atomic<int> result{-1};
    const auto limit = c.drained ? core::testing::Scaled(std::chrono::milliseconds(10000))
                                 : std::chrono::milliseconds(100);
    std::thread writer([&] { result = core::WriteLast(p.w, "Terminated by SIGTERM\n", limit) ? 1 : 0; });
    std::string got;
    if (c.drained) {
      char buf[65536];
      while (got.size() < static_cast<size_t>(p.Capacity())) {
        ssize_t n = read(p.r, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    // Without a bound the writer of a line nobody takes would wait here for ever.
    EXPECT_TRUE(core::testing::WaitFor([&] { return result.load() >= 0; }, std::chrono::milliseconds(10000)))
        << c.what;
    if (result.load() < 0) {
      // Lets a writer still blocked finish before the pipe goes.
      fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK);
      char buf[65536];
      EXPECT_TRUE(core::testing::WaitFor([&] {
        while (read(p.r, buf, sizeof buf) > 0) {
        }
        return result.load() >= 0;
      }, std::chrono::milliseconds(60000)));
      fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) & ~O_NONBLOCK);
    }
    writer.join();
    EXPECT_EQ(result.load(), c.written ? 1 : 0) << c.what;
    close(p.w);
    p.w = -1;
    got += p.ReadAll();
    const bool arrived = got.size() >= 22 && got.compare(got.size() - 22, 22, "Terminated by SIGTERM\n") == 0;
    EXPECT_EQ(arrived, c.written) << c.what;
  }
}

// A standard stream that dropped a last line is left alone from then on: a
// lab's report of many lines must not add up to one long wait, nor go out in
// pieces once the reader reads again.
TEST(ExitDeathTest, AStreamThatDroppedALastLineIsTriedNoMore) {
  EXPECT_EXIT(
      {
        Pipe p;
        p.Fill();
        if (dup2(p.w, 1) != 1) _exit(98);
        if (core::WriteLast(1, "first\n", std::chrono::milliseconds(50))) _exit(10);
        fcntl(p.r, F_SETFL, fcntl(p.r, F_GETFL) | O_NONBLOCK);
        p.ReadAll();  // room again
        if (core::WriteLast(1, "second\n", std::chrono::milliseconds(60000))) _exit(11);
        _exit(p.Held() == 0 ? 0 : 12);
      },
      testing::ExitedWithCode(0), "");
}

// A last line its reader did not take is output lost, as a write error's:
// said once at the end, and a status 0 made 1.
TEST(ExitDeathTest, ALastLineNotTakenIsOutputLost) {
  for (int status : {0, 7}) {
    EXPECT_EXIT(
        {
          Pipe p;
          p.Fill();
          if (dup2(p.w, 1) != 1) _exit(98);
          core::BeginEnding();
          core::WriteAll(1, "OK (saved)\n");
          core::WriteAll(1, "and more\n");
          core::Exit(status);
        },
        testing::ExitedWithCode(status == 0 ? 1 : status),
        "^cordel: cannot write to standard output: not read in time, the rest was dropped\n$")
        << status;
  }
}

// The first cause of the ending decides how the run ends: an ending that
// comes after it waits for it and changes nothing; a signal that comes
// after it bounds what the holder still writes.
TEST(ExitDeathTest, TheFirstCauseOfTheEndingDecidesTheStatus) {
  struct Row {
    const char* what;
    void (*run)();
    int status;
    const char* said;
  };
  const Row rows[] = {
      {"an exit elsewhere after a mode's claim",
       [] {
         core::ClaimEnd(core::Ender::Mode);
         std::thread([] { core::Exit(5); }).detach();
         // Were it let, the later exit would end the run before it waits.
         core::testing::WaitFor([] { return core::ThreadsWaitingForTheEnd() == 1; });
         core::Exit(3);
       },
       3, "^$"},
      {"a signal beside a board's shutdown whose line is stuck",
       [] {
         static Pipe p;
         p.Fill();
         if (dup2(p.w, 1) != 1) _exit(98);
         core::ClaimEnd(core::Ender::Board);
         // Before the line's write or while it is blocked: either way the line is bounded.
         std::thread([] {
           core::ClaimEnd(core::Ender::Signal);
           _exit(99);
         }).detach();
         core::WriteAll(1, "[cordel: target shutdown code 7]\n");
         core::Exit(7);
       },
       7, "^cordel: cannot write to standard output: not read in time, the rest was dropped\n$"},
      {"a board's shutdown that a signal lets take the end",
       [] {
         static std::atomic<bool> passed{false}, taken{false};
         std::thread([] {
           core::ClaimEnd(core::Ender::Signal);
           core::LetEndPassTo(core::Ender::Board);
           passed = true;
           // Not taken by then, the end is the signal's again.
           core::testing::WaitFor([] { return taken.load(); });
           core::ClaimEnd(core::Ender::Signal);  // taken meanwhile: waits
           core::Exit(130);
         }).detach();
         if (!core::testing::WaitFor([] { return passed.load(); })) _exit(97);
         core::ClaimEnd(core::Ender::Board);
         taken = true;
         core::testing::WaitFor([] { return core::ThreadsWaitingForTheEnd() == 1; });
         core::Exit(3);
       },
       3, "^$"},
      {"a reader that leaves after a board's shutdown, seen by the watch",
       [] {
         signal(SIGPIPE, SIG_IGN);
         core::SetReaderLeftHook([] { _exit(66); });
         core::ClaimEnd(core::Ender::Board);
         core::StdoutReaderLeft();
         core::Exit(7);
       },
       7, "^$"},
      {"a reader that leaves after a board's shutdown, met by its line",
       [] {
         signal(SIGPIPE, SIG_IGN);
         core::SetReaderLeftHook([] { _exit(66); });
         int fds[2];
         if (pipe(fds) != 0 || dup2(fds[1], 1) != 1) _exit(98);
         close(fds[0]);
         core::ClaimEnd(core::Ender::Board);
         core::WriteAll(1, "[cordel: target shutdown OK (0)]\n");
         core::Exit(0);
       },
       1, "^cordel: cannot write to standard output: Broken pipe\n$"},
      {"a signal beside a reader that left",
       [] {
         signal(SIGPIPE, SIG_IGN);
         static std::atomic<bool> told{false};
         core::SetReaderLeftHook([] { told = true; });
         int fds[2];
         if (pipe(fds) != 0 || dup2(fds[1], 1) != 1) _exit(98);
         close(fds[0]);
         core::WriteAll(1, "guest line\n");
         if (!told) _exit(97);
         std::thread([] {
           if (!core::TryClaimEnd(core::Ender::Signal)) _exit(96);
           core::Exit(130);
         }).join();
       },
       130, "^$"},
  };
  for (const Row& r : rows) {
    EXPECT_EXIT(r.run(), testing::ExitedWithCode(r.status), r.said) << r.what;
  }
}

// A signal's ending dies of the signal, after the restore and the hooks.
TEST(ExitDeathTest, ARunASignalEndedDiesOfIt) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          sigset_t set;
          sigemptyset(&set);
          sigaddset(&set, sig);
          pthread_sigmask(SIG_BLOCK, &set, nullptr);  // as the signal task keeps it
          core::SetRestoreHook([] { core::WriteAll(2, "restored\n"); });
          core::ExitBySignal(sig, 128 + sig);
        },
        testing::KilledBySignal(sig), "^restored\n$")
        << sig;
  }
}

}  // namespace
