#include "base/test_seams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

std::chrono::milliseconds TestReplyTimeout(std::chrono::milliseconds shipped) {
  const char* v = std::getenv("CORDEL_TEST_REPLY_TIMEOUT_MS");
  if (!v || !*v) return shipped;
  char* end = nullptr;
  errno = 0;
  long long ms = std::strtoll(v, &end, 10);
  if (errno != 0 || *end != '\0' || ms <= 0) return shipped;
  return std::min(shipped, std::chrono::milliseconds(ms));
}

std::string TestDeviceRoot() {
  const char* r = std::getenv("CORDEL_DEVICE_ROOT");
  return std::string(r && *r ? r : "/dev");
}
