/*
 * Tests the console output path, the echo suppressor and the ~ command table. Output is collected
 * through ConsoleOut's write callback, one string per write, while command messages are caught
 * from standard output. The option, the shared suppressor and the command table are global, so
 * tests that change them must leave them as later tests expect.
 */
#include "console/console_out.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <thread>

#include "console/echo_suppressor.h"
#include "base/options.h"
#include "console/ucommands.h"
#include "core/testing/wait.h"

namespace {

struct Capture {
  std::vector<std::string> writes;
  // The callback holds this, so a Capture must stay where it was built.
  ConsoleOut out{[this](const std::string& s) { writes.push_back(s); }};
  std::string All() const {
    std::string a;
    for (const auto& w : writes) a += w;
    return a;
  }
  void Feed(const std::string& bytes) {
    for (char c : bytes) out.Put(static_cast<uint8_t>(c));
  }
};

TEST(ConsoleOut, Utf8AndControlBytes) {
  struct Case {
    bool curly;
    std::string in, want;
  };
  // In the second case 0xE2 waits for two more bytes; "A" breaks the sequence, so 0xE2 prints as
  // C3 A2 and "A" follows. With curly set no sequence is assembled, and 0xE2 prints as {226} at
  // once.
  const Case cases[] = {
      {false, "\xe2\x82\xac", "\xe2\x82\xac"},
      {false, "\xe2" "A", "\xc3\xa2" "A"},
      {false, std::string("\x80"), "\xc2\x80"},
      {false, "\xf5\xc0\xc1", "\xc3\xb5\xc3\x80\xc3\x81"},
      {false, std::string("\x1b\x07\t\n\r", 5), std::string("\x1b\x07\t\n\r", 5)},
      {false, std::string("\0", 1), std::string("\0", 1)},
      {true, "\x1b\x7f\xe2\x07\t\n\r", "{27}{127}{226}\x07\t\n\r"},
      {true, "\xc8", "{200}"},
  };
  for (const auto& c : cases) {
    CURLY_DEC = c.curly;
    Capture cap;
    cap.Feed(c.in);
    EXPECT_EQ(cap.All(), c.want) << testing::PrintToString(c.in);
  }
  CURLY_DEC = false;
  Capture cap;
  cap.Feed("\xe2\x82\xac");
  EXPECT_EQ(cap.writes.size(), 1u);  // a completed sequence is one write
}

TEST(ConsoleOut, StopwatchPrintsIntervalsAndResetsOnAt) {
  Capture cap;
  cap.Feed("^{");
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  cap.Feed("^}");
  std::string first = cap.All();
  std::string delta, mean;
  ASSERT_TRUE(RE2::FullMatch(first, R"(\^\{\^\}\[(\d+\.\d{6}) : 1 :  (\d+\.\d{6})\])", &delta, &mean)) << first;
  // With one interval the mean is the interval itself.
  EXPECT_EQ(delta, mean);
  EXPECT_GE(std::stod(delta), 0.03);
  cap.writes.clear();
  // No new ^{ is needed: the count goes to 2 and the time runs from the first mark.
  cap.Feed("^}");
  EXPECT_NE(cap.All().find(" : 2 :  "), std::string::npos);
  cap.writes.clear();
  cap.Feed("@^}");
  EXPECT_NE(cap.All().find(" : 1 :  "), std::string::npos);  // the at sign reset count and sum

  Capture fresh;
  fresh.Feed("^}");  // no start mark: measured from the epoch
  long long secs = 0;
  ASSERT_TRUE(RE2::PartialMatch(fresh.All(), R"(\[(\d+)\.)", &secs));
  EXPECT_GT(secs, 1000000000LL);
}

TEST(EchoSuppressor, DropsTheExpectedEchoOnly) {
  using namespace std::chrono_literals;
  EchoSuppressor s;
  auto feed = [&](const std::string& in) {
    std::string shown;
    for (char c : in) {
      if (!s.ShouldDrop(static_cast<uint8_t>(c))) shown.push_back(c);
    }
    return shown;
  };
  s.Expect("dir\r\n", 2s);
  // All five expected bytes are dropped, which empties the expectation, so "ok" passes.
  EXPECT_EQ(feed("dir\r\nok"), "ok");
  s.Expect("dir\r\n", 2s);
  EXPECT_EQ(feed("dir\nok"), "ok");  // a bare line feed ends the line too
  s.Expect("dir\r\n", 2s);
  // The "d" had already matched and stays dropped; "X" and all after it are shown.
  EXPECT_EQ(feed("dXr\r\n"), "Xr\r\n");  // the first mismatch ends the expectation
  s.Expect("dir\r\n", 1ms);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(feed("dir"), "dir");  // lapsed
  s.Expect("ab", 2s);
  s.Clear();
  EXPECT_EQ(feed("ab"), "ab");

  // Put consults this shared suppressor, not the local one above.
  lineEchoSuppressor.Expect("^", 2s);
  Capture cap;
  cap.Feed("^{");  // the swallowed caret still starts the stopwatch
  cap.Feed("^}");
  // Had the swallowed caret been forgotten, the interval would run from the epoch and not begin
  // with 0.0.
  EXPECT_NE(cap.All().find("[0.0"), std::string::npos) << cap.All();
}

TEST(UCommands, LookupAndNotDefinedLines) {
  std::vector<std::string> calls;
  RegisterUCommand("load", [&](const std::string& a) { calls.push_back("load:" + a); });
  RegisterUCommand("save", [&](const std::string& a) { calls.push_back("save:" + a); });
  struct Case {
    std::string line, call, printed;
  };
  // The name ends at the first space and outer spaces go, while spaces inside the argument stay.
  // Case matters, a tab does not separate, and the message shows the line untrimmed.
  const Case cases[] = {
      {"load   prog.bas  ", "load:prog.bas", ""},
      {"save", "save:", ""},
      {"  save  x y ", "save:x y", ""},
      {"LOAD x", "", "\r*** U_COMMAND not defined: [LOAD x]\r\n"},
      {"   ", "", "\r*** U_COMMAND not defined: [   ]\r\n"},
      {"load\tx", "", "\r*** U_COMMAND not defined: [load\tx]\r\n"},
  };
  for (const auto& c : cases) {
    calls.clear();
    testing::internal::CaptureStdout();
    ExecuteUCommand(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed) << c.line;
    EXPECT_EQ(calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call}) << c.line;
  }
  // The callbacks refer to the local calls vector, so they must leave the global table before it
  // goes.
  UCommands().erase("load");
  UCommands().erase("save");
}

TEST(UCommands, CommandsRunOneAtATime) {
  std::atomic<int> running{0}, maxRunning{0}, done{0};
  RegisterUCommand("slow", [&](const std::string&) {
    // Counts the commands inside the callback at this moment; an overlap would lift maxRunning to
    // 2 or more during the sleep.
    int now = ++running;
    maxRunning = std::max(maxRunning.load(), now);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++done;
  });
  for (int i = 0; i < 3; ++i) StartUCommand("slow");
  // All three runs must be over before maxRunning is judged and the locals they refer to go out of
  // scope.
  EXPECT_TRUE(core::testing::WaitFor([&] { return done == 3; })) << "done: " << done;
  EXPECT_EQ(maxRunning, 1);
  UCommands().erase("slow");
}

}  // namespace
