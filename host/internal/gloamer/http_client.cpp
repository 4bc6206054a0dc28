#include "gloamer/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "gloamer/server.h"

namespace gloamer {

namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool tokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

core::Error checkHeader(const std::string& name, const std::string& value) {
  if (name.empty()) return core::Errorf("net/http: invalid header field name %q", name);
  for (unsigned char c : name) {
    if (!tokenChar(c)) return core::Errorf("net/http: invalid header field name %q", name);
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return core::Errorf("net/http: invalid header field value for %q", name);
  }
  return {};
}

struct Transfer {
  size_t max;
  core::Bytes body;
  bool capped = false;
  const std::function<bool()>* aborted;
};

size_t onBody(char* p, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  const size_t room = t->max - t->body.size();
  if (len > room) {
    t->body.insert(t->body.end(), p, p + room);
    t->capped = true;
    return 0;  // ends the transfer; the rest is not wanted
  }
  t->body.insert(t->body.end(), p, p + len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return *t->aborted && (*t->aborted)() ? 1 : 0;
}

// "Get", "Post": how the method leads an error message.
std::string methodWord(const std::string& m) {
  std::string w = m;
  for (size_t k = 1; k < w.size(); ++k) {
    if (w[k] >= 'A' && w[k] <= 'Z') w[k] += 'a' - 'A';
  }
  return w;
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Whether authority, holding no '@', reads as a host and, after a ':', a port
// of digits: then it has no login, whatever '@' follows it.
bool isHostAndPort(std::string_view authority) {
  const size_t colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  if (host.empty()) return false;
  for (char c : host) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && !std::strchr("-._~%!$&'()*+,;=", c)) return false;
  }
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  return !port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where the password of url's login lies: from its ':' to the last '@' of
// all, or nothing. A '/', '?' or '#' in a password cuts the authority short
// at "user:pa" or "user:p@s"; running on to the last '@' may hide more than
// the password but never less.
std::optional<std::pair<size_t, size_t>> passwordSpan(std::string_view url) {
  const size_t scheme = url.find("://");
  const size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    at += start;
  } else {
    // No login ahead of a bracketed address or in a plain host and port, and
    // no password without a ':'.
    if (authority.starts_with('[') || isHostAndPort(authority) || authority.find(':') == std::string_view::npos) {
      return {};
    }
    at = url.rfind('@');
    if (at == std::string_view::npos || at < end) return {};
  }
  const size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return {};
  // On to the last '@' of all: a password may hold an '@' and a cut character both.
  return std::pair{colon, url.rfind('@')};
}

}  // namespace

std::string redactURL(const std::string& url) {
  const auto span = passwordSpan(url);
  if (!span) return url;
  return url.substr(0, span->first + 1) + "***" + url.substr(span->second);
}

std::string redactURLIn(std::string text, const std::string& url) {
  const auto span = passwordSpan(url);
  if (!span) return text;
  const std::string secret = url.substr(span->first, span->second + 1 - span->first);
  for (size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 5) text.replace(p, secret.size(), ":***@");
  return text;
}

core::Error parseHTTPURL(const std::string& url) {
  globalInit();
  CURLU* u = curl_url();
  if (!u) return core::Errorf("parse %q: out of memory", url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  // The parser takes port 0, which no server listens on.
  char* port = nullptr;
  const bool zero =
      rc == CURLUE_OK && curl_url_get(u, CURLUPART_PORT, &port, 0) == CURLUE_OK && std::string_view(port) == "0";
  curl_free(port);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return core::Errorf("parse %q: %s", redactURL(url), curl_url_strerror(rc));
  if (zero) return core::Errorf("parse %q: invalid port 0", redactURL(url));
  return {};
}

core::Result<HTTPResponse> DoHTTP(const HTTPClient& client, const HTTPRequest& req, size_t maxBody,
                                  const std::function<bool()>& aborted) {
  globalInit();
  const std::string lead = methodWord(req.method) + " " + core::Quote(redactURL(req.url));
  std::unique_ptr<curl_slist, ListDeleter> headers;
  bool accept = false;
  for (const auto& [name, value] : req.headers) {
    if (core::Error e = checkHeader(name, value)) return core::Errorf("%s: %w", lead, e);
    // "Name;" is libcurl's way to send a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* l = curl_slist_append(headers.release(), line.c_str());
    if (!l) return core::Errorf("%s: out of memory", lead);
    headers.reset(l);
    if (name == "Accept") accept = true;
  }
  // libcurl's own defaults that the guest did not ask for.
  for (const char* off : {accept ? nullptr : "Accept:", "Expect:"}) {
    if (!off) continue;
    curl_slist* l = curl_slist_append(headers.release(), off);
    if (!l) return core::Errorf("%s: out of memory", lead);
    headers.reset(l);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return core::Errorf("%s: cannot start a request", lead);
  CURL* c = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  Transfer t{maxBody, {}, false, &aborted};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.CAFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.CAFile.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(client.Timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  if (req.hasBody || req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.empty() ? "" : reinterpret_cast<const char*>(req.body.data()));
  }
  // POST goes as libcurl's own so a 301, 302 or 303 turns it into a GET.
  if (req.method != "POST" && (req.method != "GET" || req.hasBody)) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.basicAuth) {
    curl_easy_setopt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(c, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, req.password.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.capped)) {
    return core::Errorf("%s: %s", lead, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
  }
  HTTPResponse resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace gloamer
