/*
 * Checks both pipes mostly with a second thread on the reading side, joined before its results are
 * compared. The unbuffered tests cover complete delivery and a reader that closes early. The
 * buffered ones cover the capacity limit, end of input after the last byte, and a close that
 * interrupts a blocked read. An Error converts to true when it holds a failure, so EXPECT_FALSE
 * around a write means it succeeded.
 */
#include "core/pipe.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "core/testing/wait.h"

namespace core {
namespace {

TEST(Pipe, WriteWaitsUntilTheReaderTookEveryByte) {
  auto ends = NewPipe();
  std::string got;
  std::thread reader([&] {
    // Smaller than the message, so the 11 bytes of the first write need four reads (3, 3, 3, 2)
    // before that write can return.
    uint8_t buf[3];
    for (;;) {
      auto n = ends.reader->Read(buf, sizeof buf);
      if (!n.ok()) {
        EXPECT_EQ(n.error(), ErrEOF());
        break;
      }
      got.append(reinterpret_cast<char*>(buf), n.value());
    }
  });
  const std::string msg = "hello, pipe";
  EXPECT_FALSE(ends.writer->Write(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  EXPECT_FALSE(ends.writer->Write(reinterpret_cast<const uint8_t*>("!"), 1));
  ends.writer->Close();
  reader.join();
  EXPECT_EQ(got, "hello, pipe!");
  EXPECT_EQ(ends.writer->Write(reinterpret_cast<const uint8_t*>("x"), 1), ErrClosedPipe());
}

TEST(Pipe, ClosingTheReaderFailsAPendingWrite) {
  auto ends = NewPipe();
  std::thread closer([&] {
    // Gives the write time to become pending. The result is the same if the close comes first,
    // since a write also checks for a closed reader before it starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ends.reader->Close();
  });
  EXPECT_EQ(ends.writer->Write(reinterpret_cast<const uint8_t*>("abc"), 3), ErrClosedPipe());
  closer.join();
}

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Does a single read, so the result may be shorter than n. A failed read is recorded and gives an
// empty string.
std::string ReadUpTo(BufferedPipe& p, size_t n) {
  std::string out(n, '\0');
  auto got = p.Read(reinterpret_cast<uint8_t*>(out.data()), n);
  EXPECT_TRUE(got.ok());
  out.resize(got.ok() ? got.value() : 0);
  return out;
}

TEST(BufferedPipe, WritesNeverWaitAndAWriteThatDoesNotFitKeepsNothing) {
  BufferedPipe p(8);
  // No reader runs: every write returns at once.
  EXPECT_FALSE(p.Write(U8("abc"), 3));
  EXPECT_FALSE(p.Write(U8("defg"), 4));
  EXPECT_EQ(p.Write(U8("hi"), 2), ErrPipeFull()) << "7 + 2 is past 8";
  EXPECT_FALSE(p.Write(U8("h"), 1)) << "exactly full is allowed";
  EXPECT_EQ(p.Write(U8("i"), 1), ErrPipeFull());
  // Leaves 3 of 8 bytes, so the next write of 5 first moves those 3 to the front and then fills
  // the buffer exactly.
  EXPECT_EQ(ReadUpTo(p, 5), "abcde");
  // Room comes back as the reader takes bytes, and order holds across the move.
  EXPECT_FALSE(p.Write(U8("ijklm"), 5));
  EXPECT_EQ(p.Write(U8("n"), 1), ErrPipeFull());
  EXPECT_EQ(ReadUpTo(p, 100), "fghijklm");
  EXPECT_EQ(p.Buffered(), 0u);
}

TEST(BufferedPipe, TheReaderWaitsForBytesAndSeesTheEndAfterTheLastOne) {
  // Far more room than the 13 bytes written, so no write depends on how fast the reader runs.
  BufferedPipe p(1 << 20);
  std::string got;
  Error end;
  std::thread reader([&] {
    uint8_t buf[4];
    for (;;) {
      auto n = p.Read(buf, sizeof buf);
      if (!n.ok()) {
        end = n.error();
        return;
      }
      got.append(reinterpret_cast<char*>(buf), n.value());
    }
  });
  for (std::string_view part : {"one ", "two ", "three"}) EXPECT_FALSE(p.Write(U8(part), part.size()));
  p.CloseWrite();
  // The join must come before the checks: got and end are plain variables that the reader thread
  // writes.
  reader.join();
  EXPECT_EQ(got, "one two three");
  EXPECT_EQ(end, ErrEOF());
  EXPECT_EQ(p.Write(U8("x"), 1), ErrClosedPipe());
}

// Whether thread tid of this process is blocked in a futex wait (a condition
// variable's), as the kernel reports its current system call.
bool WaitsInFutex(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long nr = -1;
  // The file starts with the system call number, or with the word "running" when the thread is not
  // blocked. That word does not parse as a number, so the answer is then false.
  return static_cast<bool>(f >> nr) && nr == SYS_futex;
}

TEST(BufferedPipe, CloseEndsAWaitingReadAndDropsWhatWasBuffered) {
  BufferedPipe p(16);
  Error waiting;
  std::atomic<pid_t> readerTid{0};
  std::thread reader([&] {
    uint8_t buf[4];
    // Published before the read starts. Zero means the thread has not got this far, and the atomic
    // lets the main thread poll it.
    readerTid = static_cast<pid_t>(::syscall(SYS_gettid));
    auto n = p.Read(buf, sizeof buf);
    waiting = n.ok() ? Error() : n.error();
  });
  // Closed only once the read is waiting: a Close before it would pass as well.
  ASSERT_TRUE(testing::WaitFor([&] { return readerTid != 0 && WaitsInFutex(readerTid); }))
      << "the reader never waited";
  p.Close();
  reader.join();
  EXPECT_EQ(waiting, ErrClosedPipe());

  // The second half needs no thread: with bytes already buffered, a read after Close must fail
  // instead of returning them.
  BufferedPipe q(16);
  EXPECT_FALSE(q.Write(U8("left"), 4));
  q.Close();
  uint8_t buf[4];
  auto n = q.Read(buf, sizeof buf);
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.error(), ErrClosedPipe()) << "nothing buffered is handed out after Close";
  EXPECT_EQ(q.Write(U8("x"), 1), ErrClosedPipe());
}

}  // namespace
}  // namespace core
