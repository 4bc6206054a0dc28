/*
 * Tests one served connection from the client's side, over a real loopback socket. Served builds
 * the context, the connection and the client, then runs the context on a thread of its own; its
 * destructor also checks that the connection gave its place back. ReadAll returns what the server
 * sent before closing, with "<open>" at the end if it never closed, so an exact match proves the
 * close as well.
 */
#include "web/web_conn.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/strand.hpp>

#include "core/testing/wait.h"
#include "web/testing/web_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// One connection served with a short idle limit on a context of its own, and
// the client's end of it.
struct Served {
  std::shared_ptr<asio::io_context> ioc = std::make_shared<asio::io_context>();
  // Keeps run() from returning while the connection has nothing pending on the context, such as
  // during a request's task.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*ioc);
  ConnectionBound bound{1};
  std::unique_ptr<WebTestClient> client;
  std::thread runner;

  explicit Served(milliseconds idle) {
    tcp::acceptor acc(*ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // The connect succeeds before accept is called, since the listening socket queues it. That
    // lets one thread do both.
    client = std::make_unique<WebTestClient>(acc.local_endpoint().port());
    auto shared = std::make_shared<WebConnShared>();
    shared->ioc = ioc;
    shared->mux = newWebMux(WebConsoleConfig{}, true);
    shared->webSockets = std::make_shared<WebSocketShared>(WebConsoleConfig{});
    shared->idle = idle;
    ServeWebConnection(acc.accept(asio::make_strand(*ioc)), shared, bound.TryTake());
    runner = std::thread([ioc = ioc] { ioc->run(); });
  }
  ~Served() {
    // Order matters: closing the client ends the server's read, which frees the place while the
    // context still runs. Only then may the work guard go and the thread be joined.
    client.reset();
    EXPECT_TRUE(core::testing::WaitFor([&] { return bound.InUse() == 0; })) << "the connection was never let go";
    work.reset();
    runner.join();
  }
};

TEST(WebConnection, ARequestThatSendsNothingIsClosed) {
  // Taken before the connection exists, so the measured time cannot fall short of the idle limit.
  const auto t0 = std::chrono::steady_clock::now();
  Served s(milliseconds(200));
  EXPECT_EQ(s.client->ReadAll(), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(200));
}

TEST(WebConnection, AHalfSentRequestIsClosedToo) {
  Served s(milliseconds(200));
  s.client->Send("GET /session HTTP/1.1\r\nHost: local");
  // Running out of time in the middle of a header is a plain close, not a 400.
  EXPECT_EQ(s.client->ReadAll(), "");
}

TEST(WebConnection, KeepsAliveThenClosesWhenAsked) {
  Served s(std::chrono::seconds(5));
  // Three requests in one send: the first two must leave the connection open, and the third asks
  // for the close that lets ReadAll return.
  s.client->Send(
      "GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "HEAD /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: evil.example\r\n"
      "Connection: close\r\n\r\n");
  std::string all = s.client->ReadAll();
  EXPECT_EQ(all.find("HTTP/1.1 404 Not Found"), 0u) << all;
  // Searching from 1 skips the first answer's status line at 0.
  size_t second = all.find("HTTP/1.1 404 Not Found", 1);
  ASSERT_NE(second, std::string::npos) << all;
  size_t third = all.find("HTTP/1.1 403 Forbidden", second);
  ASSERT_NE(third, std::string::npos) << all;
  // The HEAD answer carries the length of the GET's body, and no body.
  EXPECT_NE(all.substr(second, third - second).find("Content-Length: 19\r\n"), std::string::npos) << all;
  EXPECT_TRUE(all.substr(second, third - second).ends_with("\r\n\r\n")) << all;
  EXPECT_TRUE(all.ends_with("Forbidden\n")) << all;
}

TEST(WebConnection, ABadRequestLineIsAnsweredAndClosed) {
  Served s(std::chrono::seconds(5));
  s.client->Send("NOT A REQUEST\r\n\r\n");
  std::string all = s.client->ReadAll();
  EXPECT_EQ(all.find("HTTP/1.1 400 Bad Request"), 0u) << all;
  EXPECT_TRUE(all.ends_with("Bad Request\n")) << all;
}

}  // namespace
