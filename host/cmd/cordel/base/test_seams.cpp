/*
 * Looks up the environment on each call and keeps nothing, so a change takes effect at the next
 * call.
 */
#include "base/test_seams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

// The variable's value when it is a positive decimal number below shipped.
uint64_t lowered(const char* name, uint64_t shipped) {
  const char* v = std::getenv(name);
  if (!v || !*v) return shipped;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(v, &end, 10);
  // Overflow shows in errno, trailing text as in "12x" in end, and "abc" as 0.
  if (errno != 0 || *end != '\0' || n <= 0) return shipped;
  return std::min(shipped, static_cast<uint64_t>(n));
}

}  // namespace

std::chrono::milliseconds TestReplyTimeout(std::chrono::milliseconds shipped) {
  // A negative count cast to uint64_t would become a huge bound.
  if (shipped.count() <= 0) return shipped;
  auto ms = lowered("CORDEL_TEST_REPLY_TIMEOUT_MS", static_cast<uint64_t>(shipped.count()));
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

uint64_t TestPakStagingBound(uint64_t shipped) { return lowered("CORDEL_TEST_PAK_BOUND_BYTES", shipped); }

std::string TestDeviceRoot() {
  const char* r = std::getenv("CORDEL_DEVICE_ROOT");
  return std::string(r && *r ? r : "/dev");
}
