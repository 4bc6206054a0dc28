// The web console's routes.
#pragma once

#include <memory>

#include "web/web_config.h"
#include "web/web_http.h"

class WebMux {
 public:
  WebMux(WebConsoleConfig config, bool loopbackListener)
      : config_(std::move(config)), loopback_(loopbackListener) {}

  // The answer to one plain HTTP request ("/ws" upgrades are taken before).
  HttpResponse Serve(const HttpRequest& req) const;
  // Whether the request's Host header may be served (see hostAllowed).
  bool HostAllowed(const HttpRequest& req) const;

 private:
  WebConsoleConfig config_;
  bool loopback_;
};

std::shared_ptr<WebMux> newWebMux(const WebConsoleConfig& config, bool loopbackListener);
