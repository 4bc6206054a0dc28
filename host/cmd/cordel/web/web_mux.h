// The web console's routes and the request guards shared by them.
#pragma once

#include <memory>

#include "web/web_http.h"
#include "web/web_server.h"

class WebMux {
 public:
  WebMux(WebConsoleConfig config, bool loopbackListener)
      : config_(std::move(config)), loopback_(loopbackListener) {}

  // The answer to one plain HTTP request ("/ws" upgrades are taken before).
  HttpResponse Serve(const HttpRequest& req) const;
  // While listening on loopback only a local Host header is served, so a
  // page from elsewhere cannot reach the console through DNS rebinding.
  bool HostAllowed(const HttpRequest& req) const;
  const WebConsoleConfig& Config() const { return config_; }

 private:
  WebConsoleConfig config_;
  bool loopback_;
};

std::shared_ptr<WebMux> newWebMux(const WebConsoleConfig& config, bool loopbackListener);

// True when an Origin is present and names another host or port than Host.
bool originDiffersFromHost(const HttpRequest& req);
// A request a page of another site made: its browser says so, or its
// Origin names another host than Host.
bool isCrossSiteRequest(const HttpRequest& req);
