#include "web/web_server.h"

#include <cctype>
#include <thread>

#include <boost/asio/ip/v6_only.hpp>

#include "base/logging.h"
#include "base/panic.h"
#include "core/exit.h"
#include "core/task.h"
#include "web/web_conn.h"
#include "web/web_http.h"
#include "web/web_mux.h"
#include "web/web_session.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::shared_mutex webInfoMu;
std::string activeWebBind;
int activeWebPort = 0;

const std::chrono::system_clock::time_point StartupTime = std::chrono::system_clock::now();

void setActiveWebAddr(const std::string& bind, int port) {
  std::unique_lock<std::shared_mutex> l(webInfoMu);
  activeWebBind = bind;
  activeWebPort = port;
}

std::pair<std::string, int> getActiveWebAddr() {
  std::shared_lock<std::shared_mutex> l(webInfoMu);
  return {activeWebBind, activeWebPort};
}

namespace {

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
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto ioc = std::make_shared<asio::io_context>(1);
  boost::system::error_code ec;
  std::vector<tcp::endpoint> eps;
  if (host.empty()) {
    uint16_t p = 0;
    tcp::resolver r(*ioc);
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
    auto acc = std::make_shared<tcp::acceptor>(*ioc);
    const char* step = "socket";
    acc->open(ep.protocol(), ec);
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

void ServeWebListener(WebListener listener, const WebConsoleConfig& config) {
  auto mux = newWebMux(config, listener.acceptor->local_endpoint().address().is_loopback());
  auto backoff = std::chrono::milliseconds(5);
  for (;;) {
    auto ioc = std::make_shared<asio::io_context>(1);
    boost::system::error_code ec;
    tcp::socket sock = listener.acceptor->accept(*ioc, ec);
    if (ec) {
      // Out of descriptors and the like pass; wait and try again.
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
          ec == asio::error::interrupted) {
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      Fatalf("%v", Format("accept tcp %s: %s", listener.address, SysText(ec)));
    }
    backoff = std::chrono::milliseconds(5);
    auto s = std::make_shared<tcp::socket>(std::move(sock));
    core::Go("web-conn", [ioc, s, mux] { ServeWebConnection(ioc, std::move(*s), mux); });
  }
}

void WebServer(WebConsoleConfig config) {
  auto l = listenWebServer(config.Bind, config.ExplicitBind);
  if (!l.ok()) {
    if (config.Ready) config.Ready->Close();
    Fatalf("%v", l.error());
  }
  config.Port = l->port;
  setActiveWebAddr(l->address, l->port);
  std::string line = WebServerStartedLine(l->address, l->port, sessionName(config));
  core::WriteAll(1, line.data(), line.size());
  if (config.Ready) config.Ready->Close();
  ServeWebListener(std::move(l.value()), config);
}
