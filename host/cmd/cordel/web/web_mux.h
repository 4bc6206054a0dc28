// The web console's routes.
#pragma once

#include <memory>

#include "web/request_client.h"
#include "web/web_config.h"
#include "web/web_http.h"

class WebMux {
 public:
  WebMux(WebConsoleConfig config, bool loopbackListener)
      : config_(std::move(config)), loopback_(loopbackListener) {}

  // The answer to one plain HTTP request ("/ws" upgrades are taken before);
  // client tells a handler that waits whether anyone still wants it.
  HttpResponse Serve(const HttpRequest& req, const RequestClient& client = {}) const;
  // Whether the request's Host header may be served (see hostAllowed).
  bool HostAllowed(const HttpRequest& req) const;

 private:
  WebConsoleConfig config_;
  bool loopback_;
};

std::shared_ptr<WebMux> newWebMux(const WebConsoleConfig& config, bool loopbackListener);
