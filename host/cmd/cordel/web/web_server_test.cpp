/*
 * Checks how the server picks its port, what its messages say and how it treats connections at
 * their limits. The listening tests hold real loopback ports to force failures. The connection
 * tests run the true accept loop through Serving, with bounds small enough for one or two clients
 * to fill, and follow the effects in the places in use, the replies and the log. Places are given
 * back on the server's threads, so those checks wait for a state and do not read it once.
 */
#include "web/web_server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "base/testing/log_capture.h"
#include "core/testing/wait.h"
#include "mirror/coco1_ram.h"
#include "mirror/ram.h"
#include "web/testing/web_client.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using std::chrono::milliseconds;

// Three consecutive loopback ports held by this test, from the first found free.
struct HeldPorts {
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  int first = 0;
  HeldPorts() {
    // Tries groups of three, 41000 to 41002, then 41003 to 41005, and so on. A group with one
    // taken port is dropped whole by the clear() of the next round. first means something only
    // when held has three entries, which is why each user asserts that before anything else.
    for (int p = 41000; p < 60000 && held.size() < 3; p += 3) {
      held.clear();
      for (int k = 0; k < 3; ++k) {
        auto a = std::make_unique<tcp::acceptor>(ioc);
        boost::system::error_code ec;
        a->open(tcp::v4(), ec);
        if (!ec) a->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), p + k), ec);
        if (!ec) a->listen(1, ec);
        if (ec) break;
        held.push_back(std::move(a));
      }
      first = p;
    }
  }
};

TEST(ListenWebServerRange, TakesTheFirstFreePortOfTheRange) {
  HeldPorts ports;
  ASSERT_EQ(ports.held.size(), 3u);
  // Destroying the acceptor closes its socket. With first at 41000, the scan now finds 41000 and
  // 41001 taken and must settle on 41002.
  ports.held.pop_back();  // the third is free again
  // The bind text ":8080" plays no part here, because explicitBind is false.
  auto l = listenWebServerRange(":8080", false, "127.0.0.1", ports.first, ports.first + 2);
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->port, ports.first + 2);
  EXPECT_EQ(l->address, "127.0.0.1:" + std::to_string(ports.first + 2));
  EXPECT_TRUE(l->acceptor->local_endpoint().address().is_loopback());
}

TEST(ListenWebServerRange, AllTakenNamesTheRangeAndTheLastError) {
  HeldPorts ports;
  ASSERT_EQ(ports.held.size(), 3u);
  auto l = listenWebServerRange(":8080", false, "127.0.0.1", ports.first, ports.first + 2);
  ASSERT_FALSE(l.ok());
  // The range is inclusive, so the last port tried, and the one named in the wrapped error, is
  // first + 2.
  const int last = ports.first + 2;
  EXPECT_EQ(l.error().Message(), "no free web server port in 127.0.0.1:" + std::to_string(ports.first) + "..:" +
                                     std::to_string(last) + ": listen tcp 127.0.0.1:" + std::to_string(last) +
                                     ": bind: address already in use");
}

TEST(ListenWebServerRange, AnExplicitBindIsUsedUnchanged) {
  HeldPorts ports;
  ASSERT_EQ(ports.held.size(), 3u);
  // The range 1 to 2 must go unused: the error below names the port that was asked for, not one
  // from a scan.
  auto busy = listenWebServerRange("127.0.0.1:" + std::to_string(ports.first), true, "127.0.0.1", 1, 2);
  ASSERT_FALSE(busy.ok());  // no search past a taken explicit port
  EXPECT_EQ(busy.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(ports.first) + ": bind: address already in use");
  auto any = listenWebServer("127.0.0.1:0", true);
  ASSERT_TRUE(any.ok());
  // The address keeps the ":0" that was asked for, while port holds the number the system chose.
  EXPECT_EQ(any->address, "127.0.0.1:0");
  EXPECT_GT(any->port, 0);
  auto bad = listenWebServer("127.0.0.1", true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
}

TEST(WebServerStartedLine, HintsThePageAndTheSession) {
  EXPECT_EQ(WebServerStartedLine("127.0.0.1:8082", 8082, ""),
            "Internal web server started at \"127.0.0.1:8082\" (http://localhost:8082/)\n");
  EXPECT_EQ(WebServerStartedLine(":9000", 9000, "bench7"),
            "Internal web server started at \":9000\" (http://localhost:9000/, session=\"bench7\")\n");
  // Without a port there is no URL to hint at, so the session stands alone in the brackets.
  EXPECT_EQ(WebServerStartedLine("x", 0, "s"), "Internal web server started at \"x\" (session=\"s\")\n");
  EXPECT_EQ(WebServerStartedLine("x", 0, ""), "Internal web server started at \"x\"\n");
}

TEST(ActiveWebAddr, StoredAndReadTogether) {
  setActiveWebAddr("127.0.0.1:1", 1);
  EXPECT_EQ(getActiveWebAddr(), std::make_pair(std::string("127.0.0.1:1"), 1));
  // The address is global to the process, so it is put back to empty for the tests that follow.
  setActiveWebAddr("", 0);
}


// The real accept loop on a loopback port, run by two threads, with small
// bounds; the log collected.
struct Serving {
  LogCapture log;
  WebListener listener;
  // The accept loop gets a copy of this, and the tests read InUse() on this one, so they rely on
  // copies sharing one count.
  ConnectionBound connections;
  std::shared_ptr<WebConnShared> shared;
  std::vector<std::thread> threads;

  Serving(size_t maxConnections, size_t maxWebSockets, milliseconds frameWrite = std::chrono::seconds(10))
      : connections(maxConnections) {
    auto l = listenWebServer("127.0.0.1:0", true);
    EXPECT_TRUE(l.ok());
    listener = l.value();
    shared = NewWebConnShared(listener, WebConsoleConfig{});
    // Swapped in before accepting starts, since from then on the server's threads read shared.
    shared->webSockets = std::make_shared<WebSocketShared>(WebConsoleConfig{}, maxWebSockets);
    shared->webSockets->frameWrite = frameWrite;
    AcceptWebConnections(listener, shared, connections);
    // Started after the first accept is pending; with no work, run() would return and the threads
    // would end.
    for (int i = 0; i < 2; ++i) threads.emplace_back([ioc = listener.ioc] { RunWebContext(*ioc); });
  }
  // Every client has gone: once the server has let go of them too, the loop runs out of work.
  ~Serving() {
    // The clients of a test are declared after its Serving, so they are destroyed first and their
    // places can come back while this waits.
    EXPECT_TRUE(core::testing::WaitFor([&] { return Open() == 0; }, milliseconds(10000)))
        << Open() << " connections never let go";
    // Closing the acceptor ends the pending accept with an error on which the loop does not ask
    // again. With no connections left, the context then runs out of work and both threads return.
    asio::post(*listener.ioc, [a = listener.acceptor] { a->close(); });
    // If connections are still held, the context would keep its work and the joins below would
    // hang, so it is stopped by force.
    if (Open() != 0) listener.ioc->stop();
    for (auto& t : threads) t.join();
  }
  // Counts both kinds of place, as WebSocket clients have a bound of their own.
  size_t Open() { return connections.InUse() + shared->webSockets->clients.InUse(); }
  bool Logged(const std::string& line) {
    auto lines = log.Lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST(ServingConnections, OneOverTheBoundIsRefusedAtOnceAndItsPlaceComesBack) {
  Serving s(2, 1);
  auto idle1 = std::make_unique<WebTestClient>(s.listener.port);
  WebTestClient idle2(s.listener.port);
  // Connecting returns before the server has accepted, so the test waits until both places are
  // really taken.
  ASSERT_TRUE(core::testing::WaitFor([&] { return s.connections.InUse() == 2; }));
  {
    WebTestClient over(s.listener.port);
    over.Send("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
    std::string all = over.ReadAll();
    EXPECT_TRUE(all.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << all;
    EXPECT_TRUE(all.ends_with("\r\n\r\nToo many connections\n")) << all;
  }
  idle1.reset();
  // The idle client sent nothing; its closing alone must free the place, well before the 30 s idle
  // limit.
  ASSERT_TRUE(core::testing::WaitFor([&] { return s.connections.InUse() == 1; }));
  WebTestClient again(s.listener.port);
  again.Send("GET /nothing HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
  // A 404 is enough: it comes from the router, so the connection was served and not refused.
  EXPECT_TRUE(again.ReadAll().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST(ServingConnections, AFailedUpgradeIsAnsweredLoggedAndLetGoAtOnce) {
  // With a single WebSocket place, one that a failed upgrade kept would also turn away the good
  // upgrade at the end.
  Serving s(4, 1);
  struct Case {
    std::string request, status, logged;
  } cases[] = {
      {Upgrade("Sec-WebSocket-Version: 13\r\n"), "HTTP/1.1 400 Bad Request\r\n",
       "Upgrade error: The WebSocket handshake Sec-WebSocket-Key field is missing"},
      {Upgrade("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 8\r\n"),
       "HTTP/1.1 426 Upgrade Required\r\n",
       "Upgrade error: The WebSocket handshake Sec-WebSocket-Version field is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    WebTestClient client(s.listener.port);
    client.Send(c.request);
    std::string all = client.ReadAll(milliseconds(2000));  // closed by the server, not after 30 s
    EXPECT_TRUE(all.starts_with(c.status)) << all;
    EXPECT_FALSE(all.ends_with("<open>")) << all;
    EXPECT_TRUE(core::testing::WaitFor([&] { return s.Logged(c.logged); }, milliseconds(1000)))
        << ::testing::PrintToString(s.log.Lines());
    EXPECT_TRUE(core::testing::WaitFor([&] { return s.shared->webSockets->clients.InUse() == 0; }, milliseconds(1000)));
  }
  // The one WebSocket place is free.
  WebTestClient page(s.listener.port);
  // This client must get the place both failures gave back.
  page.Send(kGoodUpgrade);
  EXPECT_TRUE(page.ReadHead().starts_with("HTTP/1.1 101 ")) << "the page's socket was refused";
}

TEST(ServingConnections, AClientThatStopsReadingIsClosedWithinTheFrameWriteLimit) {
  SamBits.store(0);
  auto ram = std::make_shared<Coco1Ram>();  // a VDG screen: frames of 147 KB
  the_ram.store(ram);
  {
    // The inner block makes Serving join its threads before the_ram is cleared, so the mirror
    // stays in place for as long as frames are sent. The 300 ms frame limit replaces the default
    // of 10 s to keep the test short.
    Serving s(4, 1, milliseconds(300));
    WebTestClient stalled(s.listener.port, 4096);
    stalled.Send(kGoodUpgrade);
    ASSERT_TRUE(stalled.ReadHead().starts_with("HTTP/1.1 101 "));
    // Its window fills within a few frames; the next write then waits past the limit.
    EXPECT_TRUE(core::testing::WaitFor(
        [&] { return s.Logged("Write error: The socket was closed due to a timeout"); }, milliseconds(10000)));
    // The log line alone does not show that the place is free, and the next client can only
    // upgrade once it is.
    EXPECT_TRUE(core::testing::WaitFor([&] { return s.shared->webSockets->clients.InUse() == 0; }));
    WebTestClient next(s.listener.port);
    next.Send(kGoodUpgrade);
    EXPECT_TRUE(next.ReadHead().starts_with("HTTP/1.1 101 "));
  }
  the_ram.store(nullptr);
}

}  // namespace
