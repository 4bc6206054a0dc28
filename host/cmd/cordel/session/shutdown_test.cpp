#include "session/shutdown.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/exit.h"
#include "core/testing/wait.h"

namespace {

TEST(PanicDeathTest, ShutdownWithoutMirrorEndsWith13) {
  EXPECT_EXIT(Shutdown(std::string("PANIC: boom")), testing::ExitedWithCode(13),
              "\\*\\*\\*\n\\*\\*\\* CAUGHT ERROR: PANIC: boom\n\\*\\*\\*\n\\*\\*\\* SHUTDOWN\n");
  EXPECT_EXIT(Shutdown(std::nullopt), testing::ExitedWithCode(0), "");
}

// An internal error on another task while a mode holds the end waits for
// that end; the mode meeting one of its own still ends the program.
TEST(PanicDeathTest, AnInternalErrorOfTheEndingThatCameFirstStillEndsTheProgram) {
  EXPECT_EXIT(
      {
        // No end at all ends the child by SIGALRM rather than hanging the test.
        alarm(static_cast<unsigned>(core::testing::Scaled(std::chrono::milliseconds(20000)).count() / 1000));
        core::ClaimEnd(core::Ender::Mode);
        std::thread([] { Shutdown(std::string("PANIC: elsewhere")); }).detach();
        core::testing::WaitFor([] { return core::ThreadsWaitingForTheEnd() == 1; });
        Shutdown(std::string("PANIC: the mode's"));
      },
      testing::ExitedWithCode(13), "CAUGHT ERROR: PANIC: the mode's");
}

}  // namespace
