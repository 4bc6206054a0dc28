/*
 * Runs the log limit and the log batches in child processes, since crossing the limit ends the
 * whole program, and matches each child's stderr and exit status. The first two tests drive a
 * LimitedLogWriter directly. The batch tests go through WithInstalledLog, which sets the option
 * variables, installs the output and then runs the logging code.
 */
#include "base/logging.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/options.h"
#include "core/exit.h"

namespace {

TEST(LoggingDeathTest, LimitStopsOnTheWriteThatCrossesIt) {
  // The first write brings the count to 60 of 100. The second would bring it to 110, so the
  // pattern has the message follow the 60 a's directly, with no b written.
  EXPECT_EXIT(
      {
        LimitedLogWriter w;
        w.Limit = 100;
        w.Write(std::string(60, 'a'));
        w.Write(std::string(50, 'b'));
      },
      testing::ExitedWithCode(13),
      "a{60}\n\\*\\*\\* FATAL: LimitedLogWriter exceeded its limit of 100 bytes \\(use --logmax=B to change the "
      "limit to B bytes\\)\n$");
  LimitedLogWriter exact{10, 0};
  EXPECT_EQ(exact.Write(""), 0u);
}

// The board's shutdown, a signal, a mode: what ends the run first keeps its
// status, though its own last lines cross the limit.
TEST(LoggingDeathTest, TheLimitLeavesTheEndingThatCameFirstItsStatus) {
  // Status 7 comes only from core::Exit below, so Write has to return even after crossing the
  // limit.
  for (core::Ender first : {core::Ender::Board, core::Ender::Signal, core::Ender::Mode}) {
    EXPECT_EXIT(
        {
          LimitedLogWriter w;
          w.Limit = 10;
          core::ClaimEnd(first);
          w.Write(std::string(20, 'a'));
          core::Exit(7);
        },
        testing::ExitedWithCode(7), "^$")
        << static_cast<int>(first);
  }
}

// In a death-test child: the program's own log output, then body, then exit 0.
template <class F>
void WithInstalledLog(uint64_t limit, F body) {
  OMIT_STDERR = false;
  LogLimit = limit;
  InstallLimitedLogWriter();
  body();
  std::_Exit(0);
}

TEST(LoggingDeathTest, ABatchIsWrittenInOrderWithWhatItsThreadLogsMeanwhile) {
  EXPECT_EXIT(WithInstalledLog(0,
                               [] {
                                 LogBatch batch;
                                 batch.Add("one");
                                 Logf("two");
                                 // The join makes this line come out while the batch is still
                                 // open, which is why the pattern has it first.
                                 std::thread([] { Logf("other thread"); }).join();
                                 {
                                   LogBatch inner;
                                   inner.Add("three\n");
                                 }
                                 if (LogBatch::Current() != &batch) std::_Exit(3);
                                 batch.Add("four");
                               }),
              testing::ExitedWithCode(0), "^other thread\none\ntwo\nthree\nfour\n$");
}

TEST(LoggingDeathTest, TheLimitCountsTheLinesOfABatchOneByOne) {
  EXPECT_EXIT(WithInstalledLog(12,
                               [] {
                                 // Counted with their newlines the lines are 6, 6 and 4 bytes. The
                                 // total reaches 12, which is still allowed, and the third line
                                 // would make it 16.
                                 LogBatch batch;
                                 batch.Add("12345");
                                 batch.Add("67890");
                                 batch.Add("abc");
                               }),
              testing::ExitedWithCode(13), "^12345\n67890\n\n\\*\\*\\* FATAL: LimitedLogWriter exceeded its limit of 12 bytes");
}

}  // namespace
