// One HTTP connection: requests read with bounds and a time limit, each
// answered by the router, or handed to the WebSocket handler.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "web/web_mux.h"

inline constexpr size_t kMaxRequestHeaderBytes = 16 * 1024;
inline constexpr size_t kMaxRequestBodyBytes = 1 << 20;
// A request that sends nothing for this long is closed.
inline constexpr std::chrono::seconds kRequestIdleTimeout{30};

// Serves the socket until the peer closes or a request fails; runs ioc (the
// socket's own context) on the calling thread. idle bounds each request's
// reading and each answer's writing.
void ServeWebConnection(std::shared_ptr<boost::asio::io_context> ioc, boost::asio::ip::tcp::socket socket,
                        std::shared_ptr<WebMux> mux, std::chrono::milliseconds idle = kRequestIdleTimeout);
