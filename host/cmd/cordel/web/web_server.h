// The web console server: listening, and serving every connection on one
// event loop that a few threads run.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/error.h"
#include "web/web_bound.h"
#include "web/web_config.h"
#include "web/web_conn.h"

inline constexpr int autoPortStart = 8080;
inline constexpr int autoPortEnd = 8099;
// Where the port scan listens when no bind was given: loopback only.
inline constexpr const char* kDefaultScanHost = "127.0.0.1";

// Open HTTP connections at once, counted apart from the WebSocket clients.
inline constexpr size_t kMaxHttpConnections = 128;
// Threads running the event loop, the server's own task among them.
inline constexpr int kWebServerThreads = 2;

struct WebListener {
  std::shared_ptr<boost::asio::io_context> ioc;
  std::shared_ptr<boost::asio::ip::tcp::acceptor> acceptor;
  std::string address;
  int port = 0;
};

core::Result<WebListener> listenWebServerRange(const std::string& bind, bool explicitBind, const std::string& host,
                                               int first, int last);
core::Result<WebListener> listenWebServer(const std::string& bind, bool explicitBind);

// The line printed once the server listens.
std::string WebServerStartedLine(const std::string& address, int port, const std::string& session);

// What the listener's connections share: its context, the router, the
// WebSocket clients' bound and the default limits.
std::shared_ptr<WebConnShared> NewWebConnShared(const WebListener& listener, const WebConsoleConfig& config);

// Accepts on the listener for as long as its context runs and the acceptor
// is open: a connection within connections is served, one over it gets 503
// "Too many connections" and is closed at once. Accept failures for want of
// descriptors or memory wait and retry; any other ends the program.
void AcceptWebConnections(const WebListener& listener, std::shared_ptr<const WebConnShared> shared,
                          ConnectionBound connections);

// Runs ioc on the calling thread until it runs out of work. A handler that
// fails for want of a thread or memory ends only its own work.
void RunWebContext(boost::asio::io_context& ioc);

// Serves the listener for ever on kWebServerThreads threads.
[[noreturn]] void ServeWebListener(WebListener listener, const WebConsoleConfig& config);

// Never returns; ends the program on failure.
[[noreturn]] void WebServer(WebConsoleConfig config);
