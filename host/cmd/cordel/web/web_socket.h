// The WebSocket on "/ws": the screen pushed ten times a second, browser
// events read back.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/web_http.h"
#include "web/web_server.h"

inline constexpr auto kFrameInterval = std::chrono::milliseconds(100);
inline constexpr size_t kMaxWebSocketClients = 32;
inline constexpr size_t kMaxWebSocketMessage = 4096;

// Connections upgraded and not yet ended.
extern std::atomic<size_t> webSocketClients;

// Whether the upgrade's Origin is absent or names the request's Host.
bool webSocketOriginAllowed(const HttpRequest& req);

// The answer to a request on "/ws" that is not a WebSocket upgrade.
HttpResponse webSocketRefusal(const HttpRequest& req);

// Upgrades the connection and serves it until a send fails or the client
// goes away; runs ioc on the calling thread.
void handleWebSocket(std::shared_ptr<boost::asio::io_context> ioc, boost::beast::tcp_stream stream, HttpRequest req,
                     const WebConsoleConfig& config);
