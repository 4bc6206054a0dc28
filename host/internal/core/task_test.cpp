#include "core/task.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/exit.h"

namespace {

TEST(TaskDeathTest, AnExceptionOnTheMainThreadRestoresTheTerminalAndEndsWithStatus2) {
  EXPECT_EXIT(
      {
        core::SetRestoreHook([] { core::WriteAll(2, "restored\n"); });
        core::CatchUnhandled("main", []() -> int { throw std::out_of_range("vector::at"); });
      },
      testing::ExitedWithCode(2), "restored\npanic: vector::at\n\ntask main \\[running\\]");
  EXPECT_EQ(core::CatchUnhandled("main", [] { return 7; }), 7);
}

TEST(ExitDeathTest, ExitHooksRunOnceAfterTheRestoreHookInOrder) {
  EXPECT_EXIT(
      {
        core::SetRestoreHook([] { core::WriteAll(2, "restore "); });
        core::AddExitHook([] { core::WriteAll(2, "first "); });
        core::AddExitHook([] { core::WriteAll(2, "second\n"); });
        core::Exit(3);
      },
      testing::ExitedWithCode(3), "^restore first second\n$");
}

}  // namespace
