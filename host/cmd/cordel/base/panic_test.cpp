/*
 * Checks the panic texts, the limit on repeated panics, and that a failing assertion both logs to
 * stderr and throws.
 */
#include "base/panic.h"

#include <gtest/gtest.h>

namespace {

TEST(Panic, PanicfRaisesWithPrefix) {
  try {
    Panicf("Bad NitrOS9 Level: %d", 3);
    FAIL();
  } catch (const PanicError& e) {
    EXPECT_STREQ(e.what(), "PANIC: Bad NitrOS9 Level: 3");
  }
}

TEST(PanicDeathTest, EleventhPanicEndsWithStatus2) {
  // The block runs in a child process, so neither the counter reset nor the exit reaches the other
  // tests.
  EXPECT_EXIT(
      {
        panicCount = 0;
        for (int i = 0; i < 11; ++i) {
          // Passes 0 to 9 throw and are swallowed; pass 10 raises the count to 11 and exits.
          try {
            Panicf("again %d", i);
          } catch (const PanicError&) {
          }
        }
      },
      testing::ExitedWithCode(2), "CORDEL_PANIC_LIMIT_EXCEEDED");
}

TEST(Panic, AssertionsPassAndFailWithTheirTexts) {
  AssertEQ(3u, 3u);
  AssertLT(uint8_t{1}, uint8_t{2});
  AssertGT(5u, 4u);
  struct Case {
    std::function<void()> f;
    const char* want;
  };
  const Case cases[] = {
      {[] { AssertEQ(4, 3); }, "PANIC: ...AssertEQ fails: 4 vs 3"},
      {[] { AssertLT(7u, 7u); }, "PANIC: ...AssertLT fails: 7 vs 7"},
      {[] { AssertGT(1u, 2u); }, "PANIC: ...AssertGT fails: 1 vs 2"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    try {
      c.f();
      ADD_FAILURE() << c.want;
    } catch (const PanicError& e) {
      EXPECT_STREQ(e.what(), c.want);
    }
    std::string err = testing::internal::GetCapturedStderr();
    // "PANIC: " is 7 characters and "..." 3, so the assertion's name starts at 10 and takes 8.
    std::string name = std::string(c.want).substr(10, 8);
    EXPECT_NE(err.find(name + " fails: "), std::string::npos) << err;
    EXPECT_NE(err.find("vvvvvvvvvvvvvvvvvvvvvvv\n"), std::string::npos);
    EXPECT_NE(err.find("^^^^^^^^^^^^^^^^^^^^^^^\n"), std::string::npos);
    EXPECT_LT(err.find("vvvv"), err.find("^^^^"));
  }
}

}  // namespace
