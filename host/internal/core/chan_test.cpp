/*
 * Exercises channels and Select with real threads and short sleeps. Values go in through the
 * sending calls and must come out in order, also after Close, which refuses new values but leaves
 * queued ones readable. Timed calls are checked against the steady clock for the least time they
 * wait.
 */
#include "core/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(Chan, BoundedSendTrySendAndClose) {
  Chan<int> ch(2);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3));  // full
  EXPECT_EQ(ch.Recv(), 1);
  ch.Close();
  EXPECT_FALSE(ch.Send(4));
  EXPECT_EQ(ch.Recv(), 2);  // drained after close
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_TRUE(ch.Drained());
}

TEST(Chan, RecvForTimesOut) {
  Chan<int> ch(1);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 30ms);
  EXPECT_FALSE(ch.Closed());
}

TEST(Chan, BulkBytesKeepOrderAcrossThreads) {
  Chan<uint8_t> ch(16);
  std::vector<uint8_t> data(10000);
  // Since 7 is odd, the bytes repeat only every 256 positions, so a lost or swapped 16-byte
  // stretch shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  std::thread w([&] {
    EXPECT_EQ(ch.SendMany(data.data(), data.size()), data.size());
    ch.Close();
  });
  std::vector<uint8_t> got;
  uint8_t buf[64];
  // A receive that times out gives n = 0 and appends nothing; only a closed and emptied channel
  // ends the loop.
  while (!ch.Drained()) {
    size_t n = ch.RecvMany(buf, sizeof buf, 100ms);
    got.insert(got.end(), buf, buf + n);
  }
  w.join();
  EXPECT_EQ(got, data);
}

TEST(Chan, BlockedSenderWakesOnClose) {
  Chan<int> ch(1);
  ch.Send(1);
  std::atomic<bool> result{true};
  std::thread t([&] { result = ch.Send(2); });
  // Gives the sender time to block on the full channel; if it runs late, Send meets a closed
  // channel and must still return false.
  std::this_thread::sleep_for(20ms);
  ch.Close();
  t.join();
  EXPECT_FALSE(result);
}

TEST(Select, PicksAmongReadyAndWakesOnSend) {
  Chan<int> a(10), b(10);
  for (int i = 0; i < 10; ++i) {
    a.Send(i);
    b.Send(100 + i);
  }
  std::set<char> seen;
  // Twenty waits match the twenty queued values. As a holds ten, even a Select that prefers it
  // must turn to b.
  for (int i = 0; i < 20; ++i) {
    Select()
        .Recv<int>(a, [&](std::optional<int>) { seen.insert('a'); })
        .Recv<int>(b, [&](std::optional<int>) { seen.insert('b'); })
        .Wait();
  }
  EXPECT_EQ(seen.size(), 2u);  // both sources served

  Chan<int> c(1);
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    c.Send(7);
  });
  int got = 0;
  Select().Recv<int>(c, [&](std::optional<int> v) { got = *v; }).Wait();
  t.join();
  EXPECT_EQ(got, 7);

  bool ran = false;
  EXPECT_FALSE(Select().Recv<int>(c, [&](std::optional<int>) { ran = true; }).WaitFor(20ms));
  EXPECT_FALSE(ran);
  c.Close();
  // Starts non-empty, so nullopt can only come from the handler running on the closed channel.
  std::optional<int> closedVal = 1;
  EXPECT_TRUE(Select().Recv<int>(c, [&](std::optional<int> v) { closedVal = v; }).WaitFor(20ms));
  EXPECT_EQ(closedVal, std::nullopt);
}

TEST(Chan, SendManyForStopsWhenNoRoomComesInTime) {
  Chan<uint8_t> ch(4);
  const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.SendManyFor(data, 6, std::chrono::milliseconds(50)), 4u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_EQ(ch.TryRecv(), std::optional<uint8_t>(1));
  // The receive freed one slot: 5 fits, 6 does not.
  EXPECT_EQ(ch.SendManyFor(data + 4, 2, std::chrono::milliseconds(50)), 1u);
  ch.Close();
  EXPECT_EQ(ch.SendManyFor(data, 1, std::chrono::seconds(5)), 0u);
}

}  // namespace
}  // namespace core
