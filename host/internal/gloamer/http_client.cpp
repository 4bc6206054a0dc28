#include "gloamer/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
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

// How a transfer reads its URL: libcurl's easy interface parses CURLOPT_URL
// with these, so the same call finds the login it sends.
constexpr unsigned transferURLFlags = CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME;

struct URLDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The part of a URL that libcurl returns: empty when it has none.
std::string urlPart(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || !p) return "";
  std::string out(p);
  curl_free(p);
  return out;
}

// A password's place in a text: the ':' before it and the '@' after it.
using PasswordSpan = std::optional<std::pair<size_t, size_t>>;

bool schemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

// Where a login could stand in a text no client reads: from the first ':'
// after the scheme's own ':' and its slashes to the last '@'. When no slash
// follows the leading word's ':', libcurl guesses the scheme and reads that
// word as the login's name ("alice:secret@h:80", "http:alice:secret@h"): the
// hiding starts at that ':'.
PasswordSpan specPasswordSpan(std::string_view s) {
  const size_t at = s.rfind('@');
  if (at == std::string_view::npos) return {};
  size_t k = 0;
  if (!s.empty() && std::isalpha(static_cast<unsigned char>(s[0]))) {
    while (k < s.size() && schemeChar(s[k])) ++k;
  }
  size_t own = std::string_view::npos, start = 0;
  if (k < s.size() && s[k] == ':') {
    own = k;
    start = std::min(s.find_first_not_of('/', k + 1), s.size());
  }
  if (own < at && start == own + 1) return std::pair{own, at};
  const size_t colon = s.find(':', start);
  if (colon < at) return std::pair{colon, at};
  return {};
}

// Where the password libcurl reads in url stands as written: its login
// follows the scheme's ':' and slashes, or, with a guessed scheme, starts
// the URL. A URL that libcurl does not parse, or a password found written
// otherwise, falls back to the wider rule of a spec no client reads.
PasswordSpan urlPasswordSpan(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), transferURLFlags) != CURLUE_OK) {
    return specPasswordSpan(url);
  }
  // Without CURLU_URLDECODE both come back as the URL writes them.
  const std::string password = urlPart(u.get(), CURLUPART_PASSWORD);
  if (password.empty()) return {};
  const std::string user = urlPart(u.get(), CURLUPART_USER);
  const std::string login = user + ":" + password + "@";
  const auto at = [&](size_t p) -> PasswordSpan {
    if (p == std::string::npos || url.compare(p, login.size(), login) != 0) return {};
    return std::pair{p + user.size(), p + login.size() - 1};
  };
  const size_t scheme = url.find(':');
  if (auto span = at(scheme == std::string::npos ? scheme : url.find_first_not_of('/', scheme + 1))) return span;
  if (auto span = at(0)) return span;
  return specPasswordSpan(url);
}

std::string hide(std::string_view text, PasswordSpan span) {
  if (!span) return std::string(text);
  return std::string(text.substr(0, span->first + 1)) + "***" + std::string(text.substr(span->second));
}

// text with every copy of the span's ":password@", as from writes it, hidden.
std::string hideIn(std::string text, std::string_view from, PasswordSpan span) {
  if (!span) return text;
  const std::string secret(from.substr(span->first, span->second + 1 - span->first));
  for (size_t p = 0; (p = text.find(secret, p)) != std::string::npos; p += 5) text.replace(p, secret.size(), ":***@");
  return text;
}

PasswordSpan tcpPasswordSpan(std::string_view target) {
  const size_t colon = target.find(':'), at = target.rfind('@');
  if (colon == std::string_view::npos || at == std::string_view::npos || colon > at) return {};
  return std::pair{colon, at};
}

}  // namespace

std::string redactURL(const std::string& url) { return hide(url, urlPasswordSpan(url)); }

std::string redactURLIn(std::string text, const std::string& url) {
  return hideIn(std::move(text), url, urlPasswordSpan(url));
}

std::string redactTCPTarget(const std::string& target) { return hide(target, tcpPasswordSpan(target)); }

std::string redactTCPTargetIn(std::string text, const std::string& target) {
  return hideIn(std::move(text), target, tcpPasswordSpan(target));
}

std::string redactSpec(std::string_view spec) { return hide(spec, specPasswordSpan(spec)); }

core::Error parseHTTPURL(const std::string& url) {
  globalInit();
  std::unique_ptr<CURLU, URLDeleter> u(curl_url());
  if (!u) return core::Errorf("parse %q: out of memory", redactSpec(url));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), transferURLFlags);
  if (rc != CURLUE_OK) return core::Errorf("parse %q: %s", redactSpec(url), curl_url_strerror(rc));
  // The parser takes port 0, which no server listens on.
  if (urlPart(u.get(), CURLUPART_PORT) == "0") return core::Errorf("parse %q: invalid port 0", redactSpec(url));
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
    const std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    return core::Errorf("%s: %s", lead, redactURLIn(why, req.url));
  }
  HTTPResponse resp;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace gloamer
