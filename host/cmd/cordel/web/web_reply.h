// Last answers: a connection answered once more and let go.
#pragma once

#include <chrono>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "web/web_bound.h"
#include "web/web_http.h"

// A request that sends nothing for this long, or an answer the client does
// not take within it, ends its connection.
inline constexpr std::chrono::seconds kRequestIdleTimeout{30};

// Writes res within limit, then stops sending and reads and drops what the
// client may still send (a refused body, within bounds) so that closing does
// not reset the connection before the client reads the answer. slot, the
// connection's place, is held until the socket is closed. Runs on the
// stream's executor.
void AnswerAndClose(boost::beast::tcp_stream stream, HttpResponse res, std::chrono::milliseconds limit,
                    ConnectionBound::Slot slot = {});

// Answers 503 with text and closes the socket at once, without waiting for
// the client: what it has sent so far is dropped first, so closing ends the
// connection in order rather than resetting it.
void RefuseAtOnce(boost::asio::ip::tcp::socket& socket, std::string_view text);
