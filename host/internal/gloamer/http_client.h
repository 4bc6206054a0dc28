// HTTP and HTTPS requests of the network units, on libcurl: redirects only
// to http and https, certificates verified, credentials kept to their host.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace gloamer {

struct HTTPClient;

struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given, in order
  bool hasBody = false;
  core::Bytes body;
  bool basicAuth = false;
  std::string user, password;
};

struct HTTPResponse {
  long status = 0;
  core::Bytes body;  // at most the cap; the rest is dropped
};

// Sends req and reads at most maxBody bytes of the answer. aborted is asked
// now and then; true ends the request with an error.
core::Result<HTTPResponse> DoHTTP(const HTTPClient& client, const HTTPRequest& req, size_t maxBody,
                                  const std::function<bool()>& aborted);

// The URL (or a TCP spec's "user:password@host:port") with the password of
// its login written as "***", also when it does not parse.
std::string redactURL(const std::string& url);
// text with every copy of the password of url's login, as url writes it,
// hidden the same way.
std::string redactURLIn(std::string text, const std::string& url);

// Checks that url parses as an absolute http or https URL.
core::Error parseHTTPURL(const std::string& url);

}  // namespace gloamer
