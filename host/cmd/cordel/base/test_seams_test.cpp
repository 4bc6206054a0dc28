/*
 * Drives the overrides through the process's real environment. Each test unsets its variables at
 * the end, so that later tests in the same process see the defaults.
 */
#include "base/test_seams.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using std::chrono::milliseconds;

// Both number seams: a test can only make the shipped value smaller.
TEST(TestSeams, NumbersCanOnlyLowerTheShippedValue) {
  struct Case {
    const char* value;  // nullptr: unset
    // One expected number serves both seams, as both are given 5000 as the shipped value: "400"
    // lowers it, "9999999" does not raise it.
    long long want;
  } cases[] = {
      {nullptr, 5000}, {"", 5000},   {"400", 400},   {"0", 5000},       {"-3", 5000},
      {"abc", 5000},   {"12x", 5000}, {"9999999", 5000}, {"99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    const char* label = c.value ? c.value : "(unset)";
    for (const char* name : {"CORDEL_TEST_REPLY_TIMEOUT_MS", "CORDEL_TEST_PAK_BOUND_BYTES"}) {
      // An empty value is set, not unset, so both ways to the default are tried.
      if (c.value) setenv(name, c.value, 1);
      else unsetenv(name);
    }
    EXPECT_EQ(TestReplyTimeout(milliseconds(5000)).count(), c.want) << label;
    EXPECT_EQ(TestPakStagingBound(5000), static_cast<uint64_t>(c.want)) << label;
  }
  unsetenv("CORDEL_TEST_REPLY_TIMEOUT_MS");
  unsetenv("CORDEL_TEST_PAK_BOUND_BYTES");
}

TEST(TestSeams, DeviceRootDefaultsToDev) {
  unsetenv("CORDEL_DEVICE_ROOT");
  EXPECT_EQ(TestDeviceRoot(), "/dev");
  setenv("CORDEL_DEVICE_ROOT", "/tmp/devs", 1);
  EXPECT_EQ(TestDeviceRoot(), "/tmp/devs");
  unsetenv("CORDEL_DEVICE_ROOT");
}

}  // namespace
