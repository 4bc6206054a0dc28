// One HTTP connection: requests read with bounds and a time limit, each
// answered by the router on a task of its own, or handed to the WebSocket
// handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/web_bound.h"
#include "web/web_mux.h"
#include "web/web_reply.h"
#include "web/web_socket.h"

inline constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;

// What every connection of one server shares.
struct WebConnShared {
  std::shared_ptr<boost::asio::io_context> ioc;  // outlives every connection's work
  std::shared_ptr<const WebMux> mux;
  std::shared_ptr<WebSocketShared> webSockets;
  // Bounds each request's reading and each answer's writing.
  std::chrono::milliseconds idle = kRequestIdleTimeout;
};

// Serves the socket, whose executor is a strand of shared->ioc, until the
// peer closes or a request fails. A handler may wait for the board, so each
// request is answered on a task of its own; a task that cannot be started
// closes the connection with one log line. slot is the connection's place
// among the open HTTP connections.
void ServeWebConnection(boost::asio::ip::tcp::socket socket, std::shared_ptr<const WebConnShared> shared,
                        ConnectionBound::Slot slot);
