#include "base/logging.h"

#include <gtest/gtest.h>

namespace {

TEST(LoggingDeathTest, LimitStopsOnTheWriteThatCrossesIt) {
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

}  // namespace
