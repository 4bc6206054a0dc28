#include "session/shutdown.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/exit.h"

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
        std::thread([] {
          std::this_thread::sleep_for(std::chrono::seconds(20));
          _exit(99);  // no end came
        }).detach();
        core::ClaimEnd(core::Ender::Mode);
        static std::atomic<bool> started{false};
        std::thread([] {
          started = true;
          Shutdown(std::string("PANIC: elsewhere"));
        }).detach();
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // time for it to reach its wait
        Shutdown(std::string("PANIC: the mode's"));
      },
      testing::ExitedWithCode(13), "CAUGHT ERROR: PANIC: the mode's");
}

}  // namespace
