/*
 * Opens TCP and UDP connections by host name and moves bytes over them, with reads and stream
 * writes that wait no longer than a deadline. Both dial functions resolve the address, then try
 * the results in order on non-blocking descriptors, each owned by a Socket so that a failed try
 * closes its own. Reads poll and then receive; stream writes send first and poll only when the
 * kernel has no room. Wake ends such waits from another thread by flag and shutdown, and wakeMu_
 * keeps that shutdown off a descriptor that Close has released.
 */
#include "gloamer/netio.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/format.h"

namespace gloamer {

// Built on the first call, so it is ready even during static initialisation, and callers share the
// one object.
const core::Error& ErrTimeout() {
  static const core::Error e = core::Error::New("i/o timeout");
  return e;
}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) s[0] += 'a' - 'A';
  return s;
}

bool validPort(std::string_view port) {
  if (port.empty()) return false;
  uint32_t v = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked at each digit, so v stays far below overflow however long the text is: "65536" stops
    // at its last digit, while "00080" passes as 80.
    if (v > 65535) return false;
  }
  return v != 0;
}

bool validServiceName(std::string_view port) {
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (port.empty() || !letter(port[0])) return false;
  return std::all_of(port.begin(), port.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9') || c == '-'; });
}

core::Error SplitHostPort(const std::string& hostport, std::string* host, std::string* port) {
  // The last colon parts host from port: "[::1]:80" gives "::1" and "80", while a bare "::1:80"
  // still has colons in its host part and is refused.
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) return core::Errorf("address %s: missing port in address", hostport);
  std::string h = hostport.substr(0, colon);
  if (!h.empty() && h.front() == '[') {
    if (h.back() != ']') return core::Errorf("address %s: missing ']' in address", hostport);
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return core::Errorf("address %s: too many colons in address", hostport);
  }
  *host = h;
  *port = hostport.substr(colon + 1);
  return {};
}

namespace {

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  // The cast drops the fraction, so one is added to keep poll from waking early: 2.5 ms left waits
  // 3. The cap keeps the value within int.
  return left > 1 << 30 ? 1 << 30 : static_cast<int>(left) + 1;
}

// 1 when ready, 0 when the deadline passed, -1 with errno on failure.
int waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    if (n > 0) return 1;
    if (n == 0) {
      if (Clock::now() >= deadline) return 0;
      continue;
    }
    if (errno != EINTR) return -1;
  }
}

struct AddrList {
  addrinfo* ai = nullptr;
  ~AddrList() {
    if (ai) freeaddrinfo(ai);
  }
};

core::Error resolve(const std::string& hostport, int socktype, AddrList* out) {
  std::string host, port;
  if (core::Error e = SplitHostPort(hostport, &host, &port)) return e;
  if (!validPort(port) && !validServiceName(port)) return core::Errorf("address %s: invalid port", hostport);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = socktype;
  hints.ai_flags = AI_ADDRCONFIG;
  // Without AI_PASSIVE a null host means loopback, so ":80" dials this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &out->ai);
  if (rc != 0) {
    return core::Errorf("lookup %s: %s", host, rc == EAI_SYSTEM ? ErrnoText(errno) : std::string(gai_strerror(rc)));
  }
  return {};
}

}  // namespace

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

void Socket::Wake() {
  std::lock_guard<std::mutex> l(wakeMu_);
  // Set before the shutdown, so a reader that then gets 0 bytes sees the flag and reports a closed
  // connection, not an end of stream.
  woken_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

core::Error Socket::Close() {
  std::lock_guard<std::mutex> l(wakeMu_);
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close failed, so that the destructor cannot close the number again once
  // another descriptor has it.
  fd_ = -1;
  if (rc != 0) return core::Errorf("close: %s", ErrnoText(errno));
  return {};
}

core::Result<size_t> Socket::ReadSome(uint8_t* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    if (fd_ < 0 || woken_) return core::Errorf("use of closed network connection");
    int w = waitFor(fd_, POLLIN, deadline);
    if (w == 0) return core::Errorf("read: %w", ErrTimeout());
    if (w < 0) return core::Errorf("read: %s", ErrnoText(errno));
    ssize_t got = ::recv(fd_, buf, n, MSG_DONTWAIT);
    if (got == 0 && woken_) return core::Errorf("use of closed network connection");
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return core::Errorf("read: %s", ErrnoText(errno));
  }
}

core::Error Socket::WriteAll(const uint8_t* p, size_t n, Clock::time_point deadline) {
  size_t done = 0;
  while (done < n) {
    if (fd_ < 0 || woken_) return core::Errorf("use of closed network connection");
    // Tries before waiting, so the deadline counts only while the buffer is full. MSG_NOSIGNAL
    // turns a vanished peer into EPIPE instead of a SIGPIPE that would end the process.
    ssize_t put = ::send(fd_, p + done, n - done, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) {
      done += static_cast<size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return core::Errorf("write: %s", ErrnoText(errno));
    int w = waitFor(fd_, POLLOUT, deadline);
    if (w == 0) return core::Errorf("write: %w", ErrTimeout());
    if (w < 0) return core::Errorf("write: %s", ErrnoText(errno));
  }
  return {};
}

core::Error Socket::Send(const uint8_t* p, size_t n) {
  if (fd_ < 0) return core::Errorf("use of closed network connection");
  if (::send(fd_, p, n, MSG_NOSIGNAL) < 0) return core::Errorf("write: %s", ErrnoText(errno));
  return {};
}

core::Result<std::shared_ptr<Socket>> DialTCP(const std::string& hostport, Clock::duration timeout,
                                              const std::function<bool()>& aborted) {
  Clock::time_point deadline = Clock::now() + timeout;
  AddrList addrs;
  if (core::Error e = resolve(hostport, SOCK_STREAM, &addrs)) return core::Errorf("dial tcp %s: %w", hostport, e);
  std::string last = "no address";
  for (addrinfo* a = addrs.ai; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    auto sock = std::make_shared<Socket>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) return sock;
    if (errno != EINPROGRESS) {
      last = "connect: " + ErrnoText(errno);
      continue;
    }
    int w = 0;
    while (Clock::now() < deadline) {
      if (aborted && aborted()) return core::Errorf("dial tcp %s: operation was canceled", hostport);
      // Waits in slices of at most 50 ms so that aborted is asked between them. The deadline is
      // shared by the whole address list, so running out of it ends the dial and later addresses
      // are not tried.
      w = waitFor(fd, POLLOUT, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)));
      if (w != 0) break;
    }
    if (w == 0) return core::Errorf("dial tcp %s: %w", hostport, ErrTimeout());
    int err = errno;
    if (w > 0) {
      socklen_t len = sizeof err;
      // Writable only means the attempt is over; SO_ERROR tells whether it succeeded.
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err == 0) return sock;
    }
    last = "connect: " + ErrnoText(err);
  }
  return core::Errorf("dial tcp %s: %s", hostport, last);
}

// Connecting a datagram socket sends nothing to the peer: it fixes the address that Send uses, so
// a socket in the result does not show that anyone answers.
UDPDial DialUDP(const std::string& hostport) {
  UDPDial out;
  AddrList addrs;
  if (core::Error e = resolve(hostport, SOCK_DGRAM, &addrs)) {
    out.resolveErr = e;
    return out;
  }
  std::string last = "no address";
  for (addrinfo* a = addrs.ai; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      last = ErrnoText(errno);
      continue;
    }
    auto sock = std::make_shared<Socket>(fd);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      out.sock = sock;
      return out;
    }
    last = "connect: " + ErrnoText(errno);
  }
  out.dialErr = core::Errorf("dial udp %s: %s", hostport, last);
  return out;
}

}  // namespace gloamer
