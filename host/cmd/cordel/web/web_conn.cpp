/*
 * Runs one HTTP connection as a loop on its strand: read a request, let the router answer it on a
 * separate task, post the answer back, write it, read again. The next read starts only after the
 * write is done, so pipelined requests are answered in order. The loop ends in a plain close, in
 * an error answer, or with the stream moved to the WebSocket handler; the connection's place is
 * given back or moves along with the stream.
 */
#include "web/web_conn.h"

#include <optional>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/logging.h"
#include "core/task.h"

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// Kept alive only by its pending handlers and its request task, which capture self. When the last
// of them is gone, the object and its socket go too.
class HttpConn : public std::enable_shared_from_this<HttpConn> {
 public:
  HttpConn(asio::ip::tcp::socket socket, std::shared_ptr<const WebConnShared> shared, ConnectionBound::Slot slot)
      : exec_(socket.get_executor()), stream_(std::move(socket)), shared_(std::move(shared)), slot_(std::move(slot)) {}

  void Start() {
    asio::dispatch(exec_, [self = shared_from_this()] { self->Read(); });
  }

 private:
  void Read() {
    // A parser takes one message, so each request gets a fresh one. buffer_ stays, since it may
    // already hold the start of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxRequestHeaderBytes);
    parser_->body_limit(kMaxRequestBodyBytes);
    stream_.expires_after(shared_->idle);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->Received(ec); });
  }

  void Received(beast::error_code ec) {
    if (ec == http::error::header_limit) {
      return Refuse(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
    }
    if (ec == http::error::body_limit) return Refuse(http::status::payload_too_large, "Request Entity Too Large");
    // Only errors of the HTTP parser's own category earn a 400. A peer that left, between requests
    // or in the middle of one, and a time-out go on to the plain close below.
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return Refuse(http::status::bad_request, "Bad Request");
    }
    if (ec) return Close();

    auto req = std::make_shared<HttpRequest>(parser_->release());
    SplitTarget t = SplitRequestTarget(std::string_view(req->target().data(), req->target().size()));
    if (t.path == "/ws" && shared_->mux->HostAllowed(*req) && beast::websocket::is_upgrade(*req)) {
      // The read's time limit must not run on into the WebSocket's life.
      stream_.expires_never();
      handleWebSocket(shared_->ioc, std::move(stream_), std::move(*req), shared_->webSockets, std::move(slot_));
      return;
    }
    // The socket stays open while the task runs: the task holds the connection.
    RequestClient client(stream_.socket().native_handle());
    if (auto err = core::Go("web-request", [self = shared_from_this(), req, client] { self->Answer(*req, client); })) {
      Logf("Web connection closed: %v", err);
      Close();
    }
  }

  // On the request's task.
  void Answer(const HttpRequest& req, const RequestClient& client) {
    HttpResponse res = shared_->mux->Serve(req, client);
    if (req.method() == http::verb::head) {
      // Headers as for GET, no body.
      auto len = res.payload_size();
      // The length was taken before the body is cleared, so a 19-byte page still announces 19.
      res.body().clear();
      if (len) res.content_length(*len);
    }
    // Back to the strand, because the stream and res_ are not for the task to touch.
    asio::post(exec_, [self = shared_from_this(), res = std::move(res)]() mutable { self->Write(std::move(res)); });
  }

  void Write(HttpResponse res) {
    // The write refers to the message until it completes, so it lives in a member.
    res_ = std::move(res);
    stream_.expires_after(shared_->idle);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || self->res_.need_eof()) return self->Close();
      self->Read();
    });
  }

  // An answer to a request that could not be read; the connection then closes.
  void Refuse(http::status status, std::string_view text) {
    // The failed request is not usable, so a blank HTTP/1.1 one stands in for building the answer.
    HttpRequest dummy;
    dummy.version(11);
    AnswerAndClose(std::move(stream_), TextError(dummy, status, text), shared_->idle, std::move(slot_));
  }

  // Gives the place back and stops sending; the socket closes with the last
  // reference. The place goes first, so a client that saw the end may come
  // again at once.
  void Close() {
    slot_.Release();
    beast::error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  const beast::tcp_stream::executor_type exec_;
  beast::tcp_stream stream_;
  const std::shared_ptr<const WebConnShared> shared_;
  ConnectionBound::Slot slot_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  HttpResponse res_;
};

}  // namespace

void ServeWebConnection(asio::ip::tcp::socket socket, std::shared_ptr<const WebConnShared> shared,
                        ConnectionBound::Slot slot) {
  std::make_shared<HttpConn>(std::move(socket), std::move(shared), std::move(slot))->Start();
}
