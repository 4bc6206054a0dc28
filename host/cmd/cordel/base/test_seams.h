// The two environment variables through which tests shorten waits and move
// the device directory. Read once, here; the shipped behaviour is unchanged
// when they are not set.
#pragma once

#include <chrono>
#include <string>

// CORDEL_TEST_REPLY_TIMEOUT_MS when it is a positive number of milliseconds
// below shipped, else shipped: a test can only shorten a wait.
std::chrono::milliseconds TestReplyTimeout(std::chrono::milliseconds shipped);

// CORDEL_DEVICE_ROOT, or "/dev".
std::string TestDeviceRoot();
