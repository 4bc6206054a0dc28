// For tests: a blocking loopback client of the web console, every read
// bounded by a deadline.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "core/testing/wait.h"

class WebTestClient {
 public:
  // rcvbuf: a receive buffer size set before connecting, 0 for the default.
  explicit WebTestClient(int port, int rcvbuf = 0) : sock_(ioc_) {
    sock_.open(boost::asio::ip::tcp::v4());
    if (rcvbuf > 0) setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sock_.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  }

  void Send(const std::string& s) { boost::asio::write(sock_, boost::asio::buffer(s)); }

  // Everything until the server closes; "<open>" appended when it has not
  // closed within timeout.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return ReadUntil("", timeout);
  }
  // Up to and including the first blank line (an answer's head).
  std::string ReadHead(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return ReadUntil("\r\n\r\n", timeout);
  }

  boost::asio::ip::tcp::socket& socket() { return sock_; }

 private:
  std::string ReadUntil(const std::string& end, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + core::testing::Scaled(timeout);
    std::string out;
    char c;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out + "<open>";
      timeval tv{static_cast<time_t>(left.count() / 1000000), static_cast<suseconds_t>(left.count() % 1000000)};
      setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      boost::system::error_code ec;
      size_t n = sock_.read_some(boost::asio::buffer(&c, 1), ec);
      if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return out;
      if (ec) continue;  // the time-out: the deadline decides
      out.append(&c, n);
      if (!end.empty() && out.ends_with(end)) return out;
    }
  }

  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket sock_;
};

inline std::string Upgrade(const std::string& extra) {
  return "GET /ws HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + extra + "\r\n";
}
inline const std::string kGoodUpgrade =
    Upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n");
