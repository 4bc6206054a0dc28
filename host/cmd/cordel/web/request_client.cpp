/*
 * Tells whether a request's peer has hung up, by polling its socket without reading from it. Gone
 * is a wait of zero length; a client without a socket just sleeps and is never gone.
 */
#include "web/request_client.h"

#include <poll.h>

#include <cerrno>
#include <ctime>
#include <thread>

namespace {

// Waits for the peer's hang-up only: pipelined bytes of a next request do
// not end the wait.
bool HangUpWithin(int fd, std::chrono::nanoseconds d) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + d;
  for (;;) {
    // Recomputed on each pass, so a signal that interrupts ppoll does not lengthen the wait. The
    // clamp matters because ppoll rejects a negative timeout.
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::nanoseconds(0);
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(left.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(left.count() % 1000000000);
    struct pollfd p = {fd, POLLRDHUP, 0};
    int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n > 0) return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

bool RequestClient::Gone() const { return fd_ >= 0 && HangUpWithin(fd_, std::chrono::nanoseconds(0)); }

bool RequestClient::PauseUnlessGone(std::chrono::nanoseconds d) const {
  if (fd_ < 0) {
    std::this_thread::sleep_for(d);
    return false;
  }
  return HangUpWithin(fd_, d);
}

std::function<bool()> RequestClient::GoneCheck() const {
  if (fd_ < 0) return {};
  // Captures a copy, so the check may outlive this object but not the open socket.
  return [c = *this] { return c.Gone(); };
}
