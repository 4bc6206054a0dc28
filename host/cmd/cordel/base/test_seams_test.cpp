#include "base/test_seams.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using std::chrono::milliseconds;

TEST(TestSeams, AReplyTimeoutCanOnlyShortenTheShippedWait) {
  struct Case {
    const char* value;  // nullptr: unset
    long long want;
  } cases[] = {
      {nullptr, 5000}, {"", 5000},   {"400", 400},   {"0", 5000},       {"-3", 5000},
      {"abc", 5000},   {"12x", 5000}, {"9999999", 5000}, {"99999999999999999999", 5000},
  };
  for (const auto& c : cases) {
    if (c.value) setenv("CORDEL_TEST_REPLY_TIMEOUT_MS", c.value, 1);
    else unsetenv("CORDEL_TEST_REPLY_TIMEOUT_MS");
    EXPECT_EQ(TestReplyTimeout(milliseconds(5000)).count(), c.want) << (c.value ? c.value : "(unset)");
  }
  unsetenv("CORDEL_TEST_REPLY_TIMEOUT_MS");
}

TEST(TestSeams, DeviceRootDefaultsToDev) {
  unsetenv("CORDEL_DEVICE_ROOT");
  EXPECT_EQ(TestDeviceRoot(), "/dev");
  setenv("CORDEL_DEVICE_ROOT", "/tmp/devs", 1);
  EXPECT_EQ(TestDeviceRoot(), "/tmp/devs");
  unsetenv("CORDEL_DEVICE_ROOT");
}

}  // namespace
