/*
 * Finds the consoles on a range of ports by asking each port over HTTP, and condenses each one's
 * answer into a line of six columns. ProbeSessions gives each port a thread where it can;
 * ProbePort asks for the short text at "/session" first and turns to "/session.json" when that is
 * not enough. Get drives libcurl, whose callbacks OnHeader and OnBody fill a Reply and may end the
 * transfer early. Each probe writes only its own slot, so the results need no lock and stay in
 * port order.
 */
#include "web/session_list.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/task.h"
#include "link/label_cache.h"

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// One plain GET as far as the session listing needs it.
struct Reply {
  int status = 0;
  bool headersDone = false;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  bool textMode = false;  // the body matters only with X-Cordel-Session: 1
  bool wantBody = true;
  size_t cap = 0;
  std::string body;
  bool capped = false;

  std::string Header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? "" : it->second;
  }
};

// libcurl calls this for each header line, which is not null-terminated. A return value other than
// len aborts the transfer; 0 is used for that on purpose, and Get then goes by the Reply's fields.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {  // a new response (after a 1xx one)
    r->headers.clear();
    r->status = 0;
    size_t sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 on are the
    // status.
    if (sp != std::string_view::npos) r->status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  if (core::Trim(line).empty()) {
    // The blank line after a 1xx response does not end the headers: another status line follows
    // and resets the fields.
    if (r->status >= 100 && r->status < 200) return len;
    r->headersDone = true;
    // Without a 200 or without a use for the body there is nothing to wait for.
    if (r->status != 200) return 0;
    if (r->textMode && r->Header("x-cordel-session") != "1") {
      r->wantBody = false;
      return 0;
    }
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    r->headers.emplace(Lower(core::Trim(line.substr(0, colon))), core::Trim(line.substr(colon + 1)));
  }
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  // Can't wrap, because the transfer stops once the body reaches cap. With cap 4096 and 4000 bytes
  // held, a piece of 1000 adds 96 and ends it. A body of exactly cap bytes is marked as capped
  // too.
  size_t take = std::min(len, r->cap - r->body.size());
  r->body.append(data, take);
  if (r->body.size() < r->cap) return len;
  r->capped = true;
  return 0;  // enough read: stop the transfer
}

// The options every request of one listing shares: the one client.
struct Client {
  std::string host;
  long timeoutMs;
};

// GETs path from port. wantTextBody: the body is only read when the answer
// carries X-Cordel-Session: 1. Returns the reply when its headers came with
// status 200; bodyOk says whether its body (up to cap) was read whole.
std::optional<Reply> Get(const Client& c, int port, const char* path, size_t cap, bool wantTextBody,
                         bool& bodyOk) {
  bodyOk = false;
  Reply r;
  r.cap = cap;
  r.textMode = wantTextBody;
  CURL* h = curl_easy_init();
  if (!h) return std::nullopt;
  // An IPv6 address needs brackets in a URL, or its colons would be confused with the one before
  // the port: "::1" becomes "[::1]".
  std::string host = c.host.find(':') != std::string::npos ? "[" + c.host + "]" : c.host;
  std::string url = core::Format("http://%s:%d%s", host, port, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // the local machine, never through a proxy
  // Transfers run on several threads at once, where libcurl must not use signals for its
  // time-outs.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, c.timeoutMs);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (!r.headersDone || r.status != 200) return std::nullopt;
  // A transfer that OnBody stopped at the cap also ends in a curl error, so capped has to count as
  // success beside CURLE_OK.
  bodyOk = r.wantBody && (rc == CURLE_OK || r.capped);
  return r;
}

std::optional<std::string> ProbePort(const Client& c, int port) {
  bool bodyOk = false;
  auto r = Get(c, port, "/session", kSessionTextReadCap, true, bodyOk);
  if (!r) return std::nullopt;
  bool session = r->Header("x-cordel-session") == "1";
  if (session) {
    // A text that broke off ends the probe. One that was read properly but has fewer than six
    // fields goes on to the JSON form.
    if (!bodyOk) return std::nullopt;
    if (auto line = SessionLineFromText(port, r->body)) return line;
  }
  // Without the session header, only a server that names a pid is worth a second request; any
  // other web server is left alone after the first.
  if (!session && r->Header("x-cordel-pid").empty()) return std::nullopt;
  // This request has a full time-out of its own, so one port can take up to twice the time-out.
  auto j = Get(c, port, "/session.json", kSessionJsonReadCap, false, bodyOk);
  if (!j || !bodyOk) return std::nullopt;
  return SessionLineFromJson(port, j->body);
}

std::once_flag curlInit;

}  // namespace

std::string SessionListLine(int port, const std::string& session, const std::string& board,
                            const std::string& version, const std::string& id, const std::string& name) {
  // A value that is empty or unusable becomes ".", which keeps the line at six columns.
  auto v = [](const std::string& s) { return validLabelOrSessionValue(s).first; };
  return core::Format("%d %s %s %s %s %s", port, v(session), v(board), v(version), v(id), v(name));
}

std::optional<std::string> SessionLineFromText(int port, std::string_view body) {
  std::istringstream in{std::string(body)};
  std::vector<std::string> f;
  for (std::string w; in >> w && f.size() < 6;) f.push_back(w);
  if (f.size() < 6) return std::nullopt;
  // f[0], the port the console itself states, is dropped in favour of the port that was asked.
  return SessionListLine(port, f[1], f[2], f[3], f[4], f[5]);
}

std::optional<std::string> SessionLineFromJson(int port, std::string_view body) {
  // The last argument turns exceptions off, so broken JSON comes back as a discarded value.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // A key of the wrong kind makes the record undecodable.
  auto kind = [&](const char* key, auto test) {
    auto it = j.find(key);
    // A missing key and a null one both pass; text() below reads either as empty. The check also
    // keeps its get<std::string>() from throwing.
    return it == j.end() || it->is_null() || test(*it);
  };
  auto isText = [](const nlohmann::json& v) { return v.is_string(); };
  auto isInt = [](const nlohmann::json& v) { return v.is_number_integer(); };
  for (const char* key : {"session", "board", "version", "board_id", "board_name", "bind", "wire", "label"}) {
    if (!kind(key, isText)) return std::nullopt;
  }
  if (!kind("port", isInt) || !kind("pid", isInt)) return std::nullopt;
  auto cordel = j.find("cordel");
  if (cordel == j.end() || !cordel->is_boolean() || !cordel->get<bool>()) return std::nullopt;
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? std::string() : it->get<std::string>();
  };
  LabelFields l = parseLabelFields(text("label"));
  return SessionListLine(port, text("session"), l.Board, l.Version, l.ID, l.Name);
}

std::vector<std::string> ProbeSessions(const std::string& host, int first, int last,
                                       std::chrono::milliseconds timeout) {
  if (last < first) return {};
  // libcurl's global set-up has to be done before the threads start, and once per process however
  // often this is called.
  std::call_once(curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // At least 1, because libcurl takes a time-out of 0 to mean no limit.
  Client client{host, static_cast<long>(std::max<int64_t>(timeout.count(), 1))};
  // Sized up front and not resized later, since the threads hold references to its elements. Ports
  // 8080 to 8099 give 20 slots.
  std::vector<std::optional<std::string>> slots(static_cast<size_t>(last - first + 1));
  std::vector<std::thread> tasks;
  tasks.reserve(slots.size());
  for (int p = first; p <= last; ++p) {
    auto& slot = slots[static_cast<size_t>(p - first)];
    // client and slot are captured by reference, which holds because the threads are joined before
    // either goes away; p changes with the loop and is copied.
    auto t = core::StartTask(core::Format("probe-%d", p), [&client, &slot, p] { slot = ProbePort(client, p); });
    // A port without a thread of its own is probed here, within the same time-out.
    if (t.ok()) tasks.push_back(std::move(t.value()));
    else slot = ProbePort(client, p);
  }
  for (auto& t : tasks) t.join();
  std::vector<std::string> lines;
  for (auto& s : slots) {
    if (s) lines.push_back(std::move(*s));
  }
  return lines;
}

void RunJustListSessions() {
  std::string out;
  for (const std::string& line : ProbeSessions("127.0.0.1", 8080, 8099, kListSessionsTimeout)) out += line + "\n";
  core::WriteAll(1, out);
}
