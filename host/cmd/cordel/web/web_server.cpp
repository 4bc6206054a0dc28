/*
 * Opens the web console's listening socket, accepts connections on it and runs the event loop that
 * serves them. WebServer goes through the steps in order: listen, record the real port, print the
 * start line, close Ready, then serve for ever. One io_context, made along with the listener,
 * carries the acceptor, the retry timer and the connections. Accepting is a chain of handlers with
 * at most one step pending, while two threads run the context.
 */
#include "web/web_server.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "base/logging.h"
#include "base/panic.h"
#include "core/exit.h"
#include "core/task.h"
#include "web/web_http.h"
#include "web/web_mux.h"
#include "web/web_reply.h"
#include "web/web_socket.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Lowers the first letter so that the text reads on after a colon, as in "bind: address already in
// use".
std::string SysText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

core::Error ListenError(const std::string& addr, const std::string& what) {
  return core::Error::New(Format("listen tcp %s: %s", addr, what));
}

// Opens a listener on one "host:port" text; an empty host means every interface.
core::Result<WebListener> ListenOn(const std::string& addr) {
  auto [host, port] = SplitHostPort(addr);
  if (addr.find(':') == std::string::npos) {
    return ListenError(addr, Format("address %s: missing port in address", addr));
  }
  // An IPv6 host such as [::1] is resolved without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ioc = std::make_shared<asio::io_context>();
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    uint16_t p = 0;
    tcp::resolver r(*ioc);
    // Only the port is really looked up here. An empty one becomes 0, which lets the system pick a
    // free port.
    auto res = r.resolve("0.0.0.0", port.empty() ? "0" : port,
                         tcp::resolver::passive | tcp::resolver::numeric_host, ec);
    if (ec) return ListenError(addr, Format("lookup port %s: %s", port, SysText(ec)));
    p = res.begin()->endpoint().port();
    eps.emplace_back(tcp::v6(), p);  // both families when the host allows it
    eps.emplace_back(tcp::v4(), p);
  } else {
    tcp::resolver r(*ioc);
    auto res = r.resolve(host, port.empty() ? "0" : port, tcp::resolver::passive, ec);
    if (ec) return ListenError(addr, Format("lookup %s: %s", host, SysText(ec)));
    for (const auto& e : res) eps.push_back(e.endpoint());
  }
  std::string lastErr = "no address";
  for (const auto& ep : eps) {
    // Each attempt gets a new acceptor; a failed one closes its socket when it goes out of scope.
    auto acc = std::make_shared<tcp::acceptor>(*ioc);
    // Names the call under way for the error text. Failures to set an option count as "socket".
    const char* step = "socket";
    acc->open(ep.protocol(), ec);
    // Must come before bind, as the option cannot be changed on a bound socket.
    if (!ec && ep.address().is_v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
    if (!ec) acc->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) {
      step = "bind";
      acc->bind(ep, ec);
    }
    if (!ec) {
      step = "listen";
      acc->listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
      WebListener l;
      l.ioc = ioc;
      l.acceptor = acc;
      l.address = addr;
      // Read back from the socket because port 0 asks for any port; address keeps the text as it
      // was given.
      l.port = acc->local_endpoint().port();
      return l;
    }
    lastErr = Format("%s: %s", step, SysText(ec));
    // Without IPv6 on the host, the IPv4 listener is the answer.
    if (host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use) continue;
    break;
  }
  return ListenError(addr, lastErr);
}

}  // namespace

// Tries the ports from first to last, both included, and takes the first that can be opened. An
// explicit bind is tried alone, with no scan. When all fail, the error wraps that of the last port
// tried; with first above last it is "empty port range".
core::Result<WebListener> listenWebServerRange(const std::string& bind, bool explicitBind, const std::string& host,
                                               int first, int last) {
  if (explicitBind) return ListenOn(bind);
  core::Error lastErr = core::Error::New("empty port range");
  for (int p = first; p <= last; ++p) {
    auto l = ListenOn(Format("%s:%d", host, p));
    if (l.ok()) return l;
    lastErr = l.error();
  }
  return core::Error::New(Format("no free web server port in %s:%d..:%d: %w", host, first, last, lastErr), lastErr);
}

core::Result<WebListener> listenWebServer(const std::string& bind, bool explicitBind) {
  return listenWebServerRange(bind, explicitBind || bind != ":8080", kDefaultScanHost, autoPortStart, autoPortEnd);
}

std::string WebServerStartedLine(const std::string& address, int port, const std::string& session) {
  std::string hint;
  if (port > 0) {
    hint = Format(" (http://localhost:%d/", port);
    if (!session.empty()) hint += Format(", session=%q", session);
    hint += ")";
  } else if (!session.empty()) {
    hint = Format(" (session=%q)", session);
  }
  return Format("Internal web server started at %q%s\n", address, hint);
}

namespace {

// Picks the accept errors that say nothing against the listener itself: a passing shortage, an
// interrupted call or a client that left before it was accepted.
bool AcceptMayRetry(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::interrupted;
}

// Keeps itself alive through the handler that is pending, an accept or a retry wait, and goes away
// when none is. As the next step is started last, no two handlers of the loop overlap and backoff_
// needs no lock.
class AcceptLoop : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(const WebListener& l, std::shared_ptr<const WebConnShared> shared, ConnectionBound connections)
      : acceptor_(l.acceptor), address_(l.address), shared_(std::move(shared)), connections_(std::move(connections)),
        retry_(*shared_->ioc) {}

  void Next() {
    // Each connection on a strand of its own, so that several threads may run the loop.
    acceptor_->async_accept(asio::make_strand(*shared_->ioc),
                            [self = shared_from_this()](boost::system::error_code ec, tcp::socket s) {
                              self->Accepted(ec, std::move(s));
                            });
  }

 private:
  void Accepted(boost::system::error_code ec, tcp::socket s) {
    // The acceptor was closed: with this handler pending, or just before it asked again.
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return;
    if (ec) {
      if (!AcceptMayRetry(ec)) Fatalf("%v", Format("accept tcp %s: %s", address_, SysText(ec)));
      // Out of descriptors and the like pass; wait and try again.
      retry_.expires_after(backoff_);
      // The waits run 5, 10, 20 ms and on to 640, then stay at 1000; an accepted connection sets
      // them back to 5.
      backoff_ = std::min(backoff_ * 2, std::chrono::milliseconds(1000));
      // The timer's error is ignored: if the acceptor was closed meanwhile, the next accept fails
      // and ends the loop.
      retry_.async_wait([self = shared_from_this()](boost::system::error_code) { self->Next(); });
      return;
    }
    backoff_ = std::chrono::milliseconds(5);
    if (ConnectionBound::Slot slot = connections_.TryTake()) {
      // An exception leaving here would skip Next() below, and the server would accept nothing
      // more.
      try {
        ServeWebConnection(std::move(s), shared_, std::move(slot));
      } catch (const std::bad_alloc& e) {
        Logf("Web connection closed: %v", e.what());
      }
    } else {
      RefuseAtOnce(s, "Too many connections");
    }
    Next();
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
  std::string address_;
  std::shared_ptr<const WebConnShared> shared_;
  ConnectionBound connections_;
  asio::steady_timer retry_;
  std::chrono::milliseconds backoff_{5};
};

}  // namespace

std::shared_ptr<WebConnShared> NewWebConnShared(const WebListener& listener, const WebConsoleConfig& config) {
  // Returned as non-const so that a caller can still adjust it; AcceptWebConnections takes it as
  // const, so changes belong before that call.
  auto shared = std::make_shared<WebConnShared>();
  shared->ioc = listener.ioc;
  shared->mux = newWebMux(config, listener.acceptor->local_endpoint().address().is_loopback());
  shared->webSockets = std::make_shared<WebSocketShared>(config);
  return shared;
}

void AcceptWebConnections(const WebListener& listener, std::shared_ptr<const WebConnShared> shared,
                          ConnectionBound connections) {
  std::make_shared<AcceptLoop>(listener, std::move(shared), std::move(connections))->Next();
}

void RunWebContext(asio::io_context& ioc) {
  // A handler's exception comes out of run(), which may simply be called again without a restart.
  // Exceptions of other types leave this function.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::system_error& e) {
      Logf("Web server: %v", e.what());
    } catch (const std::bad_alloc& e) {
      Logf("Web server: %v", e.what());
    }
  }
}

void ServeWebListener(WebListener listener, const WebConsoleConfig& config) {
  // The first accept is pending before any thread calls run(), which would return at once if it
  // found no work.
  AcceptWebConnections(listener, NewWebConnShared(listener, config), ConnectionBound(kMaxHttpConnections));
  // Starts at 1 because the calling thread is one of the kWebServerThreads. A thread that fails to
  // start is not fatal, as the caller runs the loop anyway.
  for (int i = 1; i < kWebServerThreads; ++i) {
    if (auto err = core::Go("web-io", [ioc = listener.ioc] { RunWebContext(*ioc); })) {
      Logf("Web server: serving on fewer threads: %v", err);
      break;
    }
  }
  RunWebContext(*listener.ioc);
  Fatalf("%v", Format("serve tcp %s: the event loop ran out of work", listener.address));
}

void WebServer(WebConsoleConfig config) {
  auto l = listenWebServer(config.Bind, config.ExplicitBind);
  if (!l.ok()) {
    // Closed on failure too, before the program ends, and on success only after the address is
    // recorded and the line written.
    if (config.Ready) config.Ready->Close();
    Fatalf("%v", l.error());
  }
  // With a scan or port 0 the real port is known only now; the session page reports it from
  // config.
  config.Port = l->port;
  setActiveWebAddr(l->address, l->port);
  std::string line = WebServerStartedLine(l->address, l->port, sessionName(config));
  core::WriteAll(1, line.data(), line.size());
  if (config.Ready) config.Ready->Close();
  ServeWebListener(std::move(l.value()), config);
}
