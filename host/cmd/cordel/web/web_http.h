// HTTP types and request helpers shared by the web console's handlers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http.hpp>

namespace http = boost::beast::http;

using HttpRequest = http::request<http::string_body>;
using HttpResponse = http::response<http::string_body>;

// Query or form parameters in their order, percent-decoded ('+' is a blank).
using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Decodes %XX escapes (and '+' as a blank when plus is set); a bad escape
// stays as written.
std::string PercentDecode(std::string_view s, bool plus);
QueryParams ParseQuery(std::string_view query);

// The decoded path and the raw query of a request target.
struct SplitTarget {
  std::string path;
  std::string query;
};
SplitTarget SplitRequestTarget(std::string_view target);

// The first value of name; nullopt when absent.
std::optional<std::string> QueryValue(const QueryParams& q, std::string_view name);
// The first value of name, or empty.
std::string QueryGet(const QueryParams& q, std::string_view name);

// A response of the request's HTTP version and keep-alive state.
HttpResponse NewResponse(const HttpRequest& req, http::status status);
// A plain-text error answer: the message and a line feed as the body.
HttpResponse TextError(const HttpRequest& req, http::status status, std::string_view message);
// A body with its content type.
HttpResponse TextResponse(const HttpRequest& req, http::status status, std::string_view contentType,
                          std::string body);

// The Host header split into host and port ("" when it has none); IPv6
// literals keep their brackets.
std::pair<std::string, std::string> SplitHostPort(std::string_view hostport);
