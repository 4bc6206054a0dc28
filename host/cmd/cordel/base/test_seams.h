// The environment variables through which tests shorten waits, lower a bound
// and move the device directory. Read here only; the shipped behaviour is
// unchanged when they are not set.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// CORDEL_TEST_REPLY_TIMEOUT_MS when it is a positive number of milliseconds
// below shipped, else shipped: a test can only shorten a wait.
std::chrono::milliseconds TestReplyTimeout(std::chrono::milliseconds shipped);

// CORDEL_TEST_PAK_BOUND_BYTES when it is a positive number below shipped,
// else shipped: a test can only lower the bytes one pak may stage.
uint64_t TestPakStagingBound(uint64_t shipped);

// CORDEL_DEVICE_ROOT, or "/dev".
std::string TestDeviceRoot();
