// HTTP and HTTPS requests of the network units, on libcurl: redirects only
// to http and https, certificates verified, credentials kept to their host.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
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

// The URL with the password that libcurl reads in it, as the URL writes it,
// shown as "***"; a URL in which libcurl reads none stands as written, one
// it does not parse is hidden as redactSpec hides it.
std::string redactURL(const std::string& url);
// text (libcurl's error line) with every copy of that password hidden the same way.
std::string redactURLIn(std::string text, const std::string& url);

// A TCP target (host:port) has no path: when it holds an '@', all from its
// first ':' to its last '@' is hidden.
std::string redactTCPTarget(const std::string& target);
std::string redactTCPTargetIn(std::string text, const std::string& target);

// A spec, or a piece of one, that no client reads: hidden wherever a login
// could stand, from the first ':' after the scheme's own ':' and its slashes
// to the last '@', or from the leading word's ':' when no slash follows it,
// as libcurl then reads that word as the login's name.
std::string redactSpec(std::string_view spec);

// Checks that url parses, as a transfer parses it, as an absolute http or https URL.
core::Error parseHTTPURL(const std::string& url);

}  // namespace gloamer
