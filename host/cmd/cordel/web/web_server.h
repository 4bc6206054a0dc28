// The web console server: its configuration, listening and the accept loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/chan.h"
#include "core/error.h"

struct Empty {};

struct WebConsoleConfig {
  std::string Bind;
  int Port = 0;
  bool ExplicitBind = false;
  std::string Session;
  // Closed by the server once it listens, or when listening fails.
  std::shared_ptr<core::Chan<Empty>> Ready;
  std::function<void(uint32_t flags, const std::string& key)> Key;
  std::function<void(int x, int y)> Move, Down, Up;
};

inline constexpr int autoPortStart = 8080;
inline constexpr int autoPortEnd = 8099;
// Where the port scan listens when no bind was given: loopback only.
inline constexpr const char* kDefaultScanHost = "127.0.0.1";

// The address and port in use, under webInfoMu.
extern std::shared_mutex webInfoMu;
extern std::string activeWebBind;
extern int activeWebPort;
void setActiveWebAddr(const std::string& bind, int port);
std::pair<std::string, int> getActiveWebAddr();

// The program's start time: the page's modification time.
extern const std::chrono::system_clock::time_point StartupTime;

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

// Accepts connections for ever, each served on a task of its own.
[[noreturn]] void ServeWebListener(WebListener listener, const WebConsoleConfig& config);

// Never returns; ends the program on failure.
[[noreturn]] void WebServer(WebConsoleConfig config);
