#include "web/web_server.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Three consecutive loopback ports held by this test, from the first found free.
struct HeldPorts {
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::acceptor>> held;
  int first = 0;
  HeldPorts() {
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
  ports.held.pop_back();  // the third is free again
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
  const int last = ports.first + 2;
  EXPECT_EQ(l.error().Message(), "no free web server port in 127.0.0.1:" + std::to_string(ports.first) + "..:" +
                                     std::to_string(last) + ": listen tcp 127.0.0.1:" + std::to_string(last) +
                                     ": bind: address already in use");
}

TEST(ListenWebServerRange, AnExplicitBindIsUsedUnchanged) {
  HeldPorts ports;
  ASSERT_EQ(ports.held.size(), 3u);
  auto busy = listenWebServerRange("127.0.0.1:" + std::to_string(ports.first), true, "127.0.0.1", 1, 2);
  ASSERT_FALSE(busy.ok());  // no search past a taken explicit port
  EXPECT_EQ(busy.error().Message(),
            "listen tcp 127.0.0.1:" + std::to_string(ports.first) + ": bind: address already in use");
  auto any = listenWebServer("127.0.0.1:0", true);
  ASSERT_TRUE(any.ok());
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
  EXPECT_EQ(WebServerStartedLine("x", 0, "s"), "Internal web server started at \"x\" (session=\"s\")\n");
  EXPECT_EQ(WebServerStartedLine("x", 0, ""), "Internal web server started at \"x\"\n");
}

TEST(ActiveWebAddr, StoredAndReadTogether) {
  setActiveWebAddr("127.0.0.1:1", 1);
  EXPECT_EQ(getActiveWebAddr(), std::make_pair(std::string("127.0.0.1:1"), 1));
  setActiveWebAddr("", 0);
}

}  // namespace
