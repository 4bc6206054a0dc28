/*
 * Answers one request by its decoded path. The Host check runs before the routing, so a refused
 * host reaches no handler, and what no route claims falls to serveHome.
 */
#include "web/web_mux.h"

#include "web/rpc_bridge.h"
#include "web/web_guard.h"
#include "web/web_home.h"
#include "web/web_ram.h"
#include "web/web_session.h"
#include "web/web_socket.h"

namespace {

HttpResponse Forbidden(const HttpRequest& req) { return TextError(req, http::status::forbidden, "Forbidden"); }

}  // namespace

bool WebMux::HostAllowed(const HttpRequest& req) const { return hostAllowed(req, loopback_); }

HttpResponse WebMux::Serve(const HttpRequest& req, const RequestClient& client) const {
  if (!HostAllowed(req)) return Forbidden(req);
  SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
  const std::string& p = t.path;
  if (p == "/ws") return webSocketRefusal(req);
  if (p == "/session" || p == "/session.json") return serveSession(config_, req);
  if (p == "/ram" || p == "/ram.bin" || p == "/ram.hex") {
    // A plain dump only reads the mirror; a refresh makes the board work, so only that is refused
    // across sites.
    if (ramRefreshRequested(ParseQuery(t.query)) && isCrossSiteRequest(req)) return Forbidden(req);
    return serveRam(req, client);
  }
  // The slash keeps "/pico_rpcx" out of this route.
  if (p == "/pico_rpc" || p.rfind("/pico_rpc/", 0) == 0) {
    if (isCrossSiteRequest(req)) return Forbidden(req);
    return serveRodeRov(req, client);
  }
  return serveHome(config_, req);
}

std::shared_ptr<WebMux> newWebMux(const WebConsoleConfig& config, bool loopbackListener) {
  return std::make_shared<WebMux>(config, loopbackListener);
}
