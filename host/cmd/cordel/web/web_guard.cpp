/*
 * Judges a request by its headers alone, comparing names without regard to case.
 */
#include "web/web_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

bool hostAllowed(const HttpRequest& req, bool loopbackListener) {
  if (!loopbackListener) return true;
  auto it = req.find(http::field::host);
  if (it == req.end()) return false;
  // The port is dropped, so a local name passes with whatever port it carries.
  std::string host = Lower(SplitHostPort(std::string_view(it->value().data(), it->value().size())).first);
  return host == "localhost" || host == "127.0.0.1" || host == "[::1]";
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
    // Other values, or no such header, do not clear the request; the Origin check still decides.
    if (site == "cross-site" || site == "same-site") return true;
  }
  return originDiffersFromHost(req);
}
