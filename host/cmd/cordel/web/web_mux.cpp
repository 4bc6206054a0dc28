#include "web/web_mux.h"

#include <algorithm>
#include <cctype>

#include "web/rpc_bridge.h"
#include "web/web_home.h"
#include "web/web_ram.h"
#include "web/web_session.h"
#include "web/web_socket.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

HttpResponse Forbidden(const HttpRequest& req) { return TextError(req, http::status::forbidden, "Forbidden"); }

}  // namespace

bool WebMux::HostAllowed(const HttpRequest& req) const {
  if (!loopback_) return true;
  auto it = req.find(http::field::host);
  if (it == req.end()) return false;
  std::string host = Lower(SplitHostPort(std::string_view(it->value().data(), it->value().size())).first);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
}

HttpResponse WebMux::Serve(const HttpRequest& req) const {
  if (!HostAllowed(req)) return Forbidden(req);
  SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
  const std::string& p = t.path;
  if (p == "/ws") return webSocketRefusal(req);
  if (p == "/session" || p == "/session.json") return serveSession(config_, req);
  if (p == "/ram" || p == "/ram.bin" || p == "/ram.hex") {
    if (ramRefreshRequested(ParseQuery(t.query)) && isCrossSiteRequest(req)) return Forbidden(req);
    return serveRam(req);
  }
  if (p == "/pico_rpc" || p.rfind("/pico_rpc/", 0) == 0) {
    if (isCrossSiteRequest(req)) return Forbidden(req);
    return serveRodeRov(req);
  }
  return serveHome(config_, req);
}

std::shared_ptr<WebMux> newWebMux(const WebConsoleConfig& config, bool loopbackListener) {
  return std::make_shared<WebMux>(config, loopbackListener);
}

bool originDiffersFromHost(const HttpRequest& req) {
  auto o = req.find(http::field::origin);
  if (o == req.end()) return false;
  std::string_view origin(o->value().data(), o->value().size());
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return true;  // "null" and the like
  std::string_view hostport = origin.substr(scheme + 3);
  hostport = hostport.substr(0, hostport.find('/'));
  auto h = req.find(http::field::host);
  if (h == req.end()) return true;
  return Lower(hostport) != Lower(std::string_view(h->value().data(), h->value().size()));
}

bool isCrossSiteRequest(const HttpRequest& req) {
  auto s = req.find("Sec-Fetch-Site");
  if (s != req.end()) {
    std::string site = Lower(std::string_view(s->value().data(), s->value().size()));
    if (site == "cross-site" || site == "same-site") return true;
  }
  return originDiffersFromHost(req);
}
