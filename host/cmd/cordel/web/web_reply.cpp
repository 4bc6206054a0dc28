/*
 * Gives a connection its last answer and lets it go, either asynchronously or on the spot.
 * AnswerAndClose moves stream, answer and slot into one shared object that lives only through its
 * pending handlers: write, stop sending, then drain. When no further read is started, the last
 * reference goes, and the socket and the slot with it.
 */
#include "web/web_reply.h"

#include <array>
#include <memory>
#include <sstream>
#include <vector>

#include <boost/beast/http/write.hpp>

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

constexpr size_t kMaxDrainBytes = size_t{4} << 20;
constexpr auto kDrainTimeout = std::chrono::seconds(2);

HttpResponse LastAnswer(http::status status, std::string_view text) {
  HttpRequest req;
  req.version(11);
  HttpResponse res = TextError(req, status, text);
  res.keep_alive(false);
  return res;
}

struct Closing : std::enable_shared_from_this<Closing> {
  Closing(beast::tcp_stream s, HttpResponse r, ConnectionBound::Slot sl)
      : stream(std::move(s)), res(std::move(r)), slot(std::move(sl)) {}

  void Drain() {
    stream.async_read_some(asio::buffer(sink), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->drained += n;
      // Not reading again is what ends the connection: on an error, the client's end of stream
      // included, or once 4 MiB have been dropped.
      if (!ec && self->drained < kMaxDrainBytes) self->Drain();
    });
  }

  beast::tcp_stream stream;
  HttpResponse res;
  ConnectionBound::Slot slot;
  std::vector<char> sink = std::vector<char>(16384);
  size_t drained = 0;
};

}  // namespace

void AnswerAndClose(beast::tcp_stream stream, HttpResponse res, std::chrono::milliseconds limit,
                    ConnectionBound::Slot slot) {
  res.keep_alive(false);
  auto c = std::make_shared<Closing>(std::move(stream), std::move(res), std::move(slot));
  c->stream.expires_after(limit);
  http::async_write(c->stream, c->res, [c](beast::error_code ec, size_t) {
    if (ec) return;
    c->stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    // Set once for the whole drain, so a client that trickles bytes cannot extend it.
    c->stream.expires_after(kDrainTimeout);
    c->Drain();
  });
}

void RefuseAtOnce(asio::ip::tcp::socket& socket, std::string_view text) {
  std::ostringstream out;
  out << LastAnswer(http::status::service_unavailable, text);
  const std::string bytes = out.str();
  beast::error_code ec;
  // Without blocking, the read below fails as soon as nothing is waiting, which ends the loop.
  socket.non_blocking(true, ec);
  std::array<char, 16384> sink;
  for (size_t dropped = 0; !ec && dropped < 65536;) dropped += socket.read_some(asio::buffer(sink), ec);
  socket.write_some(asio::buffer(bytes), ec);
  socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  socket.close(ec);
}
