#include "console/echo_suppressor.h"

EchoSuppressor lineEchoSuppressor;

void EchoSuppressor::Expect(const std::string& bytes, Clock::duration ttl) {
  std::lock_guard<std::mutex> l(mu);
  expected = bytes;
  deadline = Clock::now() + ttl;
}

void EchoSuppressor::Clear() {
  std::lock_guard<std::mutex> l(mu);
  expected.clear();
}

bool EchoSuppressor::ShouldDrop(uint8_t b) {
  std::lock_guard<std::mutex> l(mu);
  if (expected.empty()) return false;
  if (Clock::now() > deadline) {
    expected.clear();
    return false;
  }
  if (b == static_cast<uint8_t>(expected[0])) {
    expected.erase(0, 1);
    return true;
  }
  // A guest that ends lines with a bare line feed still has its line end dropped.
  if (expected == "\r\n" && b == '\n') {
    expected.clear();
    return true;
  }
  expected.clear();  // the first mismatch ends the expectation
  return false;
}
