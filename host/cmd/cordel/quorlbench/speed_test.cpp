/*
 * Drives the estimator with a hand-moved clock and string sinks, so rates come out exact and the
 * report text can be compared whole. The last two tests run the report from two threads, one for
 * the race over who reports and one for a sink that blocks.
 */
#include "quorlbench/speed.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

namespace {

using Clock = CycleSpeedEstimator::Clock;

struct Fixture {
  std::string err, out;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1));
  // The lambdas hold this, so the fixture must outlive the estimator and stay where it is.
  CycleSpeedEstimator make(bool enabled = true) {
    return CycleSpeedEstimator(
        enabled, [this](std::string_view s) { err += s; }, [this](std::string_view s) { out += s; },
        [this] { return now; });
  }
};

TEST(Speed, TwoMillionCyclesInTwoSeconds) {
  Fixture f;
  auto est = f.make();
  est.OnCycle(0);
  f.now += std::chrono::seconds(1);
  est.OnCycle(1500000);
  est.OnCycle(2000000);
  f.now += std::chrono::seconds(1);
  est.PrintReport();
  // 2000000 cycles over the 2 s between the first count and the report; the middle count of
  // 1500000 has no effect.
  const std::string report = "Estimated cycles per second: 1000000 (1.000 MHz) [2000000 cycles in 2.00s]";
  EXPECT_EQ(f.err, report + "\n");
  EXPECT_EQ(f.out, "\n[" + report + "]\n");
}

TEST(Speed, ReportsOnceEvenWhenCalledAgain) {
  Fixture f;
  auto est = f.make();
  est.OnCycle(10);
  est.OnCycle(1010);
  f.now += std::chrono::milliseconds(500);
  est.PrintReport();
  est.PrintReport();
  EXPECT_EQ(f.err, "Estimated cycles per second: 2000 (0.002 MHz) [1000 cycles in 0.50s]\n");
}

// The cases meet the early returns in turn: not enabled, never started, last count equal to or
// below the first, and zero seconds.
TEST(Speed, NothingToReport) {
  struct Case {
    const char* what;
    bool enabled;
    std::vector<uint64_t> cycles;
    int elapsedMs;
  } cases[] = {
      {"disabled", false, {0, 1000}, 1000},
      {"no cycles", true, {}, 1000},
      {"no progress", true, {500, 500}, 1000},
      {"going back", true, {500, 100}, 1000},
      {"no time", true, {0, 1000}, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto est = f.make(c.enabled);
    for (uint64_t cy : c.cycles) est.OnCycle(cy);
    f.now += std::chrono::milliseconds(c.elapsedMs);
    est.PrintReport();
    EXPECT_EQ(f.err + f.out, "") << c.what;
  }
}

TEST(Speed, WithoutSinksNothingIsWritten) {
  Clock::time_point now{};
  // Each clock reading adds a second, one at the first count and one in the report, so 100 cycles
  // in 1 s pass the checks and the sinks are reached.
  CycleSpeedEstimator est(true, nullptr, nullptr, [&] { return now += std::chrono::seconds(1); });
  est.OnCycle(0);
  est.OnCycle(100);
  est.PrintReport();  // must not call an empty sink
}

TEST(Speed, TheSignalTaskAndTheMainLoopMayReportAtOnce) {
  std::atomic<int> reports{0};
  CycleSpeedEstimator est(true, [&](std::string_view) { ++reports; }, nullptr, Clock::now);
  est.OnCycle(0);
  std::thread loop([&] {
    for (uint64_t c = 1; c < 20000; ++c) est.OnCycle(c);
    est.PrintReport();
  });
  std::thread signal([&] { est.PrintReport(); });
  loop.join();
  signal.join();
  // Zero is allowed: if the signal thread comes first while only cycle 0 is counted, it uses up
  // the report without writing.
  EXPECT_LE(reports.load(), 1);
}

}  // namespace

TEST(Speed, ALaterReportDoesNotWaitOnTheFirstOnesReader) {
  // The main loop's report is stuck on a pipe nobody reads: the signal's ending must still go on.
  std::promise<void> inSink, release;
  std::shared_future<void> released = release.get_future().share();
  Clock::time_point now{};
  CycleSpeedEstimator est(
      true,
      [&](std::string_view) {
        // A second report reaching this sink would throw here, since a promise can be set only
        // once.
        inSink.set_value();
        released.wait();
      },
      nullptr, [&] { return now += std::chrono::seconds(1); });
  est.OnCycle(0);
  est.OnCycle(100);
  std::thread loop([&] { est.PrintReport(); });
  inSink.get_future().wait();
  auto signal = std::async(std::launch::async, [&] { est.PrintReport(); });
  // The wait is bounded so that a blocked second call fails the test instead of hanging it; the
  // sink is released afterwards either way, or the join would never end.
  const bool returned = signal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  release.set_value();
  loop.join();
  EXPECT_TRUE(returned);
}
