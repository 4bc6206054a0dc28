#include "core/exit.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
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

}  // namespace
