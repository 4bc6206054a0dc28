#include "web/web_socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "base/logging.h"
#include "core/chan.h"
#include "core/task.h"
#include "mirror/ram.h"
#include "web/browser_input.h"
#include "web/web_frame.h"
#include "web/web_guard.h"

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = beast::websocket;

bool webSocketOriginAllowed(const HttpRequest& req) { return !originDiffersFromHost(req); }

HttpResponse webSocketRefusal(const HttpRequest& req) {
  Logf("Upgrade error: %v", "websocket: the client is not using the websocket protocol");
  return TextError(req, http::status::bad_request, "Bad Request");
}

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

// One upgraded connection. Everything but the input task runs on the
// stream's strand.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream stream, std::shared_ptr<WebSocketShared> shared,
            ConnectionBound::Slot slot)
      : ioc_(std::move(ioc)), exec_(stream.get_executor()), ws_(std::move(stream)), timer_(exec_),
        writeTimer_(exec_), shared_(std::move(shared)), slot_(std::move(slot)),
        inbox_(std::make_shared<core::Chan<std::string>>(1)) {}

  void Start(HttpRequest req) {
    req_ = std::move(req);
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(),
                                                   false});
    BeginWrite(shared_->answerLimit);
    ws_.async_accept(req_, [self = shared_from_this()](beast::error_code ec) { self->Accepted(ec); });
  }

 private:
  void Accepted(beast::error_code ec) {
    if (EndWrite(ec)) {
      Logf("Upgrade error: %v", WriteErrorText(ec));
      return Stop();
    }
    if (auto err = core::Go("web-input", [self = shared_from_this()] { self->InputTask(); })) {
      Logf("WebSocket closed: %v", err);
      return Stop();
    }
    ws_.binary(true);
    next_ = std::chrono::steady_clock::now();
    Tick();
  }

  void Tick() {
    if (closing_) return;
    // A client still taking its last frame skips this tick.
    if (!writing_) SendFrame();
    auto now = std::chrono::steady_clock::now();
    next_ += kFrameInterval;
    if (next_ <= now) next_ = now + kFrameInterval;
    timer_.expires_at(next_);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec) self->Tick();
    });
  }

  void SendFrame() {
    auto ram = the_ram.load();  // one mirror for the whole frame
    BuildWebFrame(ram.get(), frame_);
    BeginWrite(shared_->frameWrite);
    ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (self->EndWrite(ec)) {
        Logf("Write error: %v", self->WriteErrorText(ec));
        self->Stop();
      }
    });
  }

  // A write under way has until limit; past it the socket is closed, which
  // ends the write with an error.
  void BeginWrite(std::chrono::milliseconds limit) {
    writing_ = true;
    const uint64_t gen = ++writeGen_;
    writeTimer_.expires_after(limit);
    writeTimer_.async_wait([self = shared_from_this(), gen](beast::error_code ec) {
      if (ec || !self->writing_ || gen != self->writeGen_) return;
      self->timedOut_ = true;
      self->CloseSocket();
    });
  }
  // Whether the write failed.
  bool EndWrite(beast::error_code ec) {
    writing_ = false;
    writeTimer_.cancel();
    return ec || timedOut_;
  }
  std::string WriteErrorText(beast::error_code ec) const {
    return timedOut_ ? beast::error_code(beast::error::timeout).message() : ec.message();
  }

  void CloseSocket() {
    beast::error_code ignored;
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  void Stop() {
    if (closing_) return;
    closing_ = true;
    slot_.Release();  // before the client can see the end
    timer_.cancel();
    writeTimer_.cancel();
    CloseSocket();
    inbox_->Close();
  }

  // On the strand: one read, its message handed to the input task.
  void StartRead() {
    if (closing_) {
      inbox_->Close();
      return;
    }
    ws_.async_read(readBuf_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->inbox_->Close();
        // Too large a message: the stream has closed itself, and so do we.
        if (ec == websocket::error::message_too_big) self->Stop();
        return;
      }
      std::string text = beast::buffers_to_string(self->readBuf_.data());
      self->readBuf_.consume(self->readBuf_.size());
      self->inbox_->TrySend(std::move(text));  // room for one: one read at a time
    });
  }

  // The input task: asks for one message at a time, so a blocked key
  // callback holds up only this connection's input.
  void InputTask() {
    for (;;) {
      // A weak reference: a read asked for after the connection ended must not keep it alive.
      asio::post(exec_, [w = weak_from_this()] {
        if (auto self = w.lock()) self->StartRead();
      });
      auto msg = inbox_->Recv();
      if (!msg) return;
      auto ev = ParseInputEvent(*msg);
      if (!ev) return;
      HandleInputEvent(*ev, shared_->config);
    }
  }

  std::shared_ptr<asio::io_context> ioc_;  // outlives every post to exec_
  const beast::tcp_stream::executor_type exec_;
  WsStream ws_;
  asio::steady_timer timer_;
  asio::steady_timer writeTimer_;
  const std::shared_ptr<WebSocketShared> shared_;
  ConnectionBound::Slot slot_;
  std::shared_ptr<core::Chan<std::string>> inbox_;
  HttpRequest req_;
  beast::flat_buffer readBuf_;
  core::Bytes frame_;
  bool writing_ = false;
  bool timedOut_ = false;
  bool closing_ = false;
  uint64_t writeGen_ = 0;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

void handleWebSocket(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream stream, HttpRequest req,
                     std::shared_ptr<WebSocketShared> shared, ConnectionBound::Slot httpSlot) {
  if (!webSocketOriginAllowed(req)) {
    Logf("Upgrade error: %v", "websocket: request origin not allowed");
    AnswerAndClose(std::move(stream), TextError(req, http::status::forbidden, "Forbidden"), shared->answerLimit,
                   std::move(httpSlot));
    return;
  }
  ConnectionBound::Slot slot = shared->clients.TryTake();
  if (!slot) {
    AnswerAndClose(std::move(stream), TextError(req, http::status::service_unavailable, "Too many WebSocket clients"),
                   shared->answerLimit, std::move(httpSlot));
    return;
  }
  httpSlot.Release();
  auto session = std::make_shared<WsSession>(std::move(ioc), std::move(stream), std::move(shared), std::move(slot));
  session->Start(std::move(req));
}
