#include "session/shutdown.h"

#include <gtest/gtest.h>

namespace {

TEST(PanicDeathTest, ShutdownWithoutMirrorEndsWith13) {
  EXPECT_EXIT(Shutdown(std::string("PANIC: boom")), testing::ExitedWithCode(13),
              "\\*\\*\\*\n\\*\\*\\* CAUGHT ERROR: PANIC: boom\n\\*\\*\\*\n\\*\\*\\* SHUTDOWN\n");
  EXPECT_EXIT(Shutdown(std::nullopt), testing::ExitedWithCode(0), "");
}

}  // namespace
