// The WebSocket on "/ws": the screen pushed ten times a second, browser
// events read back.
#pragma once

#include <chrono>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/web_bound.h"
#include "web/web_config.h"
#include "web/web_http.h"
#include "web/web_reply.h"

inline constexpr auto kFrameInterval = std::chrono::milliseconds(100);
inline constexpr size_t kMaxWebSocketClients = 32;
inline constexpr size_t kMaxWebSocketMessage = 4096;
// A client that has not taken a frame within this is closed; the ticks go
// on meanwhile, skipped while a frame is under way.
inline constexpr std::chrono::seconds kFrameWriteTimeout{10};

// What every upgraded connection of one server shares.
struct WebSocketShared {
  explicit WebSocketShared(WebConsoleConfig c, size_t maxClients = kMaxWebSocketClients)
      : config(std::move(c)), clients(maxClients) {}
  const WebConsoleConfig config;
  ConnectionBound clients;
  std::chrono::milliseconds frameWrite = kFrameWriteTimeout;
  // The upgrade's answer and the refusals are written within this.
  std::chrono::milliseconds answerLimit = kRequestIdleTimeout;
};

// Whether the upgrade's Origin is absent or names the request's Host.
bool webSocketOriginAllowed(const HttpRequest& req);

// The answer to a request on "/ws" that is not a WebSocket upgrade.
HttpResponse webSocketRefusal(const HttpRequest& req);

// Upgrades the connection and serves it until a send fails or the client
// goes away, on the stream's executor (a strand of ioc, which the connection
// keeps alive). httpSlot, the connection's place among the HTTP connections,
// is given back once it holds a WebSocket place, or with the refusal.
void handleWebSocket(std::shared_ptr<boost::asio::io_context> ioc, boost::beast::tcp_stream stream, HttpRequest req,
                     std::shared_ptr<WebSocketShared> shared, ConnectionBound::Slot httpSlot);
