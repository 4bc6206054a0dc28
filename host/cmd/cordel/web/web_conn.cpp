#include "web/web_conn.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <vector>

#include "web/web_socket.h"

namespace beast = boost::beast;
namespace asio = boost::asio;

namespace {

// Runs one asynchronous operation of the connection to its end.
template <class Start>
beast::error_code RunOp(asio::io_context& ioc, Start start) {
  beast::error_code result;
  start([&result](beast::error_code ec, size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

beast::error_code WriteResponse(asio::io_context& ioc, beast::tcp_stream& stream, HttpResponse& res,
                                std::chrono::milliseconds idle) {
  stream.expires_after(idle);
  return RunOp(ioc, [&](auto done) { http::async_write(stream, res, done); });
}

// An answer to a request that could not be read; the connection then closes.
void RefuseAndClose(asio::io_context& ioc, beast::tcp_stream& stream, http::status st, std::string_view text,
                    std::chrono::milliseconds idle) {
  HttpRequest dummy;
  dummy.version(11);
  HttpResponse res = TextError(dummy, st, text);
  res.keep_alive(false);
  WriteResponse(ioc, stream, res, idle);
  // The client may still be sending the body we refused: closing with its
  // bytes unread would reset the connection before it reads the answer.
  // Stop writing, then read and drop what comes, within bounds.
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  stream.expires_after(std::chrono::seconds(2));
  std::vector<char> sink(16384);
  for (size_t drained = 0; drained < (size_t{4} << 20);) {
    size_t n = 0;
    beast::error_code ec = RunOp(ioc, [&](auto done) {
      stream.async_read_some(asio::buffer(sink), [&n, done](beast::error_code e, size_t got) mutable {
        n = got;
        done(e, got);
      });
    });
    if (ec) break;
    drained += n;
  }
}

}  // namespace

void ServeWebConnection(std::shared_ptr<asio::io_context> ioc, asio::ip::tcp::socket socket,
                        std::shared_ptr<WebMux> mux, std::chrono::milliseconds idle) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kMaxRequestHeaderBytes);
    parser.body_limit(kMaxRequestBodyBytes);
    stream.expires_after(idle);
    beast::error_code ec = RunOp(*ioc, [&](auto done) { http::async_read(stream, buffer, parser, done); });
    if (ec == http::error::header_limit) {
      RefuseAndClose(*ioc, stream, http::status::request_header_fields_too_large, "Request Header Fields Too Large",
                     idle);
      break;
    }
    if (ec == http::error::body_limit) {
      RefuseAndClose(*ioc, stream, http::status::payload_too_large, "Request Entity Too Large", idle);
      break;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      RefuseAndClose(*ioc, stream, http::status::bad_request, "Bad Request", idle);
      break;
    }
    if (ec) break;

    HttpRequest req = parser.release();
    SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
    if (t.path == "/ws" && mux->HostAllowed(req) && beast::websocket::is_upgrade(req)) {
      handleWebSocket(ioc, std::move(stream), std::move(req), mux->Config());
      return;
    }
    HttpResponse res = mux->Serve(req);
    if (req.method() == http::verb::head) {
      // Headers as for GET, no body.
      auto len = res.payload_size();
      res.body().clear();
      if (len) res.content_length(*len);
    }
    if (WriteResponse(*ioc, stream, res, idle) || res.need_eof()) break;
  }
  beast::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}
