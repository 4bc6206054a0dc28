#include "web/web_socket.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include "base/logging.h"
#include "core/chan.h"
#include "core/task.h"
#include "mirror/ram.h"
#include "web/web_frame.h"
#include "web/browser_input.h"
#include "web/web_mux.h"

namespace beast = boost::beast;
namespace asio = boost::asio;
namespace websocket = beast::websocket;

std::atomic<size_t> webSocketClients{0};

bool webSocketOriginAllowed(const HttpRequest& req) { return !originDiffersFromHost(req); }

HttpResponse webSocketRefusal(const HttpRequest& req) {
  Logf("Upgrade error: %v", "websocket: the client is not using the websocket protocol");
  return TextError(req, http::status::bad_request, "Bad Request");
}

namespace {

using WsStream = websocket::stream<beast::tcp_stream>;

void WritePlain(asio::io_context& ioc, beast::tcp_stream& stream, HttpResponse res) {
  res.keep_alive(false);
  stream.expires_after(std::chrono::seconds(30));
  http::async_write(stream, res, [](beast::error_code, size_t) {});
  ioc.restart();
  ioc.run();
}

// One upgraded connection. Everything but the input task runs on ioc's thread.
class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream stream, const WebConsoleConfig& config)
      : ioc_(std::move(ioc)), ws_(std::move(stream)), timer_(*ioc_), config_(config),
        inbox_(std::make_shared<core::Chan<std::string>>(1)) {}

  beast::error_code Accept(const HttpRequest& req) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(30), websocket::stream_base::none(), false});
    ws_.read_message_max(kMaxWebSocketMessage);
    beast::error_code result;
    ws_.async_accept(req, [&result](beast::error_code ec) { result = ec; });
    ioc_->restart();
    ioc_->run();
    return result;
  }

  void Run() {
    ws_.binary(true);
    auto self = shared_from_this();
    core::Go("web-input", [self] { self->InputTask(); });
    next_ = std::chrono::steady_clock::now();
    Tick();
    ioc_->restart();
    ioc_->run();
    // The sending loop ended: nothing more will be read either.
    inbox_->Close();
  }

 private:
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
    writing_ = true;
    ws_.async_write(asio::buffer(frame_), [self = shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (ec) {
        Logf("Write error: %v", ec.message());
        self->Stop();
      }
    });
  }

  void Stop() {
    if (closing_) return;
    closing_ = true;
    timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    inbox_->Close();
  }

  // On ioc's thread: one read, its message handed to the input task.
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
      // A weak reference: a post after the sending loop ended must not keep the session alive.
      asio::post(*ioc_, [w = weak_from_this()] {
        if (auto self = w.lock()) self->StartRead();
      });
      auto msg = inbox_->Recv();
      if (!msg) return;
      auto ev = ParseInputEvent(*msg);
      if (!ev) return;
      HandleInputEvent(*ev, config_);
    }
  }

  std::shared_ptr<asio::io_context> ioc_;
  WsStream ws_;
  asio::steady_timer timer_;
  WebConsoleConfig config_;
  std::shared_ptr<core::Chan<std::string>> inbox_;
  beast::flat_buffer readBuf_;
  core::Bytes frame_;
  bool writing_ = false;
  bool closing_ = false;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

void handleWebSocket(std::shared_ptr<asio::io_context> ioc, beast::tcp_stream stream, HttpRequest req,
                     const WebConsoleConfig& config) {
  if (!webSocketOriginAllowed(req)) {
    Logf("Upgrade error: %v", "websocket: request origin not allowed");
    WritePlain(*ioc, stream, TextError(req, http::status::forbidden, "Forbidden"));
    return;
  }
  if (webSocketClients.fetch_add(1) >= kMaxWebSocketClients) {
    webSocketClients.fetch_sub(1);
    WritePlain(*ioc, stream, TextError(req, http::status::service_unavailable, "Too many WebSocket clients"));
    return;
  }
  struct Release {
    ~Release() { webSocketClients.fetch_sub(1); }
  } release;
  auto session = std::make_shared<WsSession>(ioc, std::move(stream), config);
  if (auto ec = session->Accept(req)) {
    Logf("Upgrade error: %v", ec.message());
    return;
  }
  session->Run();
}
