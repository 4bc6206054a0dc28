/*
 * Splits request targets, queries and Host values into parts and builds responses for the
 * handlers. Text is cut at its separators first and percent-decoded after, so an escaped separator
 * stays data. The responses built here start in NewResponse, which copies version and keep-alive
 * and adds the framing headers; TextResponse puts type and body on top, and TextError adds a line
 * feed and nosniff to that.
 */
#include "web/web_http.h"

#include <cctype>

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must exist: for "%4" at the end the test fails and the percent sign is kept.
    // After a good escape i moves past the digits, so "%2541" becomes "%41" and is not decoded
    // again.
    if (c == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi << 4 | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus && c == '+' ? ' ' : c);
  }
  return out;
}

QueryParams ParseQuery(std::string_view query) {
  QueryParams out;
  size_t start = 0;
  // start may equal the size after a trailing '&'; substr then gives an empty piece, which is
  // skipped like the one in "a=1&&b". That query yields a=1 and b with an empty value.
  while (start <= query.size()) {
    size_t amp = query.find('&', start);
    std::string_view piece = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      std::string_view k = piece.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
      out.emplace_back(PercentDecode(k, true), PercentDecode(v, true));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

SplitTarget SplitRequestTarget(std::string_view target) {
  size_t q = target.find('?');
  SplitTarget t;
  t.path = PercentDecode(target.substr(0, q), false);
  if (q != std::string_view::npos) t.query = std::string(target.substr(q + 1));
  return t;
}

std::optional<std::string> QueryValue(const QueryParams& q, std::string_view name) {
  for (const auto& [k, v] : q) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::string QueryGet(const QueryParams& q, std::string_view name) { return QueryValue(q, name).value_or(""); }

HttpResponse NewResponse(const HttpRequest& req, http::status status) {
  HttpResponse res{status, req.version()};
  res.keep_alive(req.keep_alive());
  // Framed by another site, the page could be made to take keys meant for something else.
  res.set("Content-Security-Policy", "frame-ancestors 'none'");
  res.set("X-Frame-Options", "DENY");
  return res;
}

HttpResponse TextResponse(const HttpRequest& req, http::status status, std::string_view contentType,
                          std::string body) {
  HttpResponse res = NewResponse(req, status);
  res.set(http::field::content_type, contentType);
  res.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  res.prepare_payload();
  return res;
}

HttpResponse TextError(const HttpRequest& req, http::status status, std::string_view message) {
  HttpResponse res = TextResponse(req, status, "text/plain; charset=utf-8", std::string(message) + "\n");
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// Cuts at the last colon, except that a leading bracketed literal is cut after its ']':
// "[::1]:8080" gives "[::1]" and "8080", while "localhost" gives an empty port.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport) {
  std::string_view host = hostport, port;
  if (!hostport.empty() && hostport.front() == '[') {
    size_t close = hostport.find(']');
    if (close != std::string_view::npos) {
      host = hostport.substr(0, close + 1);
      if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
    }
  } else {
    size_t colon = hostport.rfind(':');
    if (colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
    }
  }
  return {std::string(host), std::string(port)};
}
