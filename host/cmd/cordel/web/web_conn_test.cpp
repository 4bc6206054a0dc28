#include "web/web_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// One connection served with a short idle limit, and the client's end of it.
struct Served {
  asio::io_context clientIoc;
  tcp::socket client{clientIoc};
  std::thread server;

  explicit Served(std::chrono::milliseconds idle) {
    asio::io_context accIoc;
    tcp::acceptor acc(accIoc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    client.connect(acc.local_endpoint());
    auto ioc = std::make_shared<asio::io_context>(1);
    auto sock = std::make_shared<tcp::socket>(acc.accept(*ioc));
    WebConsoleConfig cfg;
    auto mux = newWebMux(cfg, true);
    server = std::thread([ioc, sock, mux, idle] { ServeWebConnection(ioc, std::move(*sock), mux, idle); });
  }
  ~Served() {
    if (server.joinable()) server.join();
  }
  // Everything the server sends until it closes.
  std::string ReadAll() {
    std::string out;
    boost::system::error_code ec;
    asio::read(client, asio::dynamic_buffer(out), ec);
    EXPECT_EQ(ec, asio::error::eof);
    return out;
  }
};

TEST(WebConnection, ARequestThatSendsNothingIsClosed) {
  const auto t0 = std::chrono::steady_clock::now();
  Served s(std::chrono::milliseconds(200));
  EXPECT_EQ(s.ReadAll(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(WebConnection, AHalfSentRequestIsClosedToo) {
  Served s(std::chrono::milliseconds(200));
  asio::write(s.client, asio::buffer(std::string("GET /session HTTP/1.1\r\nHost: local")));
  EXPECT_EQ(s.ReadAll(), "");
}

TEST(WebConnection, KeepsAliveThenClosesWhenAsked) {
  Served s(std::chrono::seconds(5));
  asio::write(s.client, asio::buffer(std::string("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                 "HEAD /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
                                                 "GET /nothing HTTP/1.1\r\nHost: evil.example\r\n"
                                                 "Connection: close\r\n\r\n")));
  std::string all = s.ReadAll();
  EXPECT_EQ(all.find("HTTP/1.1 404 Not Found"), 0u) << all;
  size_t second = all.find("HTTP/1.1 404 Not Found", 1);
  ASSERT_NE(second, std::string::npos) << all;
  size_t third = all.find("HTTP/1.1 403 Forbidden", second);
  ASSERT_NE(third, std::string::npos) << all;
  // The HEAD answer carries the length of the GET's body, and no body.
  EXPECT_NE(all.substr(second, third - second).find("Content-Length: 19\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.substr(second, third - second).ends_with("\r\n\r\n")) << all;
}

TEST(WebConnection, ABadRequestLineIsAnsweredAndClosed) {
  Served s(std::chrono::seconds(5));
  asio::write(s.client, asio::buffer(std::string("NOT A REQUEST\r\n\r\n")));
  EXPECT_EQ(s.ReadAll().find("HTTP/1.1 400 Bad Request"), 0u);
}

}  // namespace
