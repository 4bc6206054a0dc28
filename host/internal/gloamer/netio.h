// Sockets for the TNFS client and the network units: dialling with a time
// limit, reads and writes against a deadline, and a wake-up by shutdown so a
// blocked reader returns before the descriptor is closed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"

namespace gloamer {

using Clock = std::chrono::steady_clock;

// The cause wrapped by every error of a deadline that passed.
const core::Error& ErrTimeout();

// errno as a lower-case message ("connection refused").
std::string ErrnoText(int err);

// A port of 1 to 65535 in decimal digits only: the C library wraps a
// larger number.
bool validPort(std::string_view port);

// A service name the resolver turns into a port ("x11"): letters, digits
// and "-", starting with a letter, so it never reads as a number.
bool validServiceName(std::string_view port);

// Splits "host:port" or "[v6]:port".
core::Error SplitHostPort(const std::string& hostport, std::string* host, std::string* port);

// A connected socket, closed by Close or when the last owner lets it go.
// Wake may be called from any task; it never races the close. Reads, writes
// and Close are for one task at a time.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Ends every blocked and later read and write on this socket.
  void Wake();
  core::Error Close();

  // Reads what is there before the deadline; 0 bytes means the peer closed
  // (or, for UDP, an empty datagram). A woken socket gives an error.
  core::Result<size_t> ReadSome(uint8_t* buf, size_t n, Clock::time_point deadline);
  // Writes all n bytes before the deadline.
  core::Error WriteAll(const uint8_t* p, size_t n, Clock::time_point deadline);
  // Sends one datagram (connected UDP).
  core::Error Send(const uint8_t* p, size_t n);

 private:
  std::mutex wakeMu_;
  std::atomic<bool> woken_{false};
  int fd_;  // -1 once closed; changed only under wakeMu_
};

// Resolves host:port and connects over TCP, giving up after timeout or
// soon after aborted turns true.
core::Result<std::shared_ptr<Socket>> DialTCP(const std::string& hostport, Clock::duration timeout,
                                              const std::function<bool()>& aborted = {});

// A UDP socket connected to host:port. A failed resolve is reported apart
// from a failed connect.
struct UDPDial {
  std::shared_ptr<Socket> sock;
  core::Error resolveErr, dialErr;
};
UDPDial DialUDP(const std::string& hostport);

}  // namespace gloamer
