#include "web/rpc_bridge.h"

// Not built yet: the route exists so its guards and place are fixed.
HttpResponse serveRodeRov(const HttpRequest& req) {
  return TextError(req, http::status::not_implemented, "Not Implemented");
}
