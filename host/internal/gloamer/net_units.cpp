#include "gloamer/net_units.h"

#include <algorithm>
#include <array>
#include <utility>

#include "core/strings.h"
#include "core/task.h"
#include "gloamer/http_client.h"
#include "gloamer/server.h"

namespace gloamer {

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c += 'a' - 'A';
  }
  return s;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (size_t k = 0; k < s.size();) {
    if (s.compare(k, from.size(), from) == 0) {
      out += to;
      k += from.size();
    } else {
      out += s[k++];
    }
  }
  s.swap(out);
}

// The next up to max bytes of data from pos on.
core::Bytes takeFrom(const core::Bytes& data, size_t& pos, size_t max) {
  size_t n = std::min(max, data.size() - std::min(pos, data.size()));
  core::Bytes out(data.begin() + static_cast<ptrdiff_t>(pos), data.begin() + static_cast<ptrdiff_t>(pos + n));
  pos += n;
  return out;
}

// Empties c and gives its storage back: clear() keeps the capacity, which a
// closed unit would then hold for good.
template <class C>
void release(C& c) {
  C().swap(c);
}

// Drops the request state; the prefix, credentials, line ending,
// translation mode and the last response and error stay.
void resetUnitLocked(netUnit& u) {
  u.closeTCPLocked();
  u.kind.clear();
  release(u.httpURL);
  u.httpMethod.clear();
  u.httpChanMode = httpChanBody;
  u.parserMode = parserNone;
  u.httpHeaders.clear();
  release(u.httpPostBody);
  u.httpPostFull = false;
  u.httpFetched = false;
  release(u.httpBody);
  u.httpPos = 0;
  u.dropJSONLocked();
}

core::Error startTCPReader(netUnit& u, std::shared_ptr<Socket> sock) {
  auto reader = core::StartTask("gloamer-tcp-reader", [&u, sock] {
    uint8_t buf[2048];
    for (;;) {
      size_t room;
      {
        std::unique_lock<std::mutex> l(u.tcpMu);
        u.tcpCv.wait(l, [&] { return u.tcpConn != sock || u.tcpBuf.size() < tcpMaxBuffered; });
        if (u.tcpConn != sock) return;
        room = std::min(sizeof buf, tcpMaxBuffered - u.tcpBuf.size());
      }
      auto got = sock->ReadSome(buf, room, Clock::time_point::max());
      std::lock_guard<std::mutex> l(u.tcpMu);
      // A replaced connection's reader leaves the newer one alone.
      if (u.tcpConn != sock) return;
      if (!got.ok() || *got == 0) {
        u.tcpClosed = true;
        u.tcpCv.notify_all();
        return;
      }
      u.tcpBuf.insert(u.tcpBuf.end(), buf, buf + *got);
      u.tcpCv.notify_all();
    }
  });
  if (!reader.ok()) return reader.error();
  u.tcpReader = std::move(reader.value());
  return {};
}

core::Error ensureHTTPFetched(Server& s, netUnit& u, uint64_t gen) {
  if (u.httpFetched) return {};
  HTTPRequest req;
  req.method = u.httpMethod.empty() ? "GET" : u.httpMethod;
  req.url = u.httpURL;
  req.hasBody = !u.httpPostBody.empty();
  req.body = u.httpPostBody;
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& h : req.headers) {
      if (h.first == name) {
        h.second = value;
        return;
      }
    }
    req.headers.emplace_back(name, value);
  };
  set("User-Agent", httpUserAgent);
  if (req.method == "POST" && u.httpHeaders.empty()) set("Content-Type", "application/x-www-form-urlencoded");
  for (const auto& [name, value] : u.httpHeaders) set(canonicalHeaderKey(name), value);
  if (!u.login.empty() || !u.password.empty()) {
    req.basicAuth = true;
    req.user = u.login;
    req.password = u.password;
  }
  const std::string shown = logValue(redactURL(req.url));
  s.logf("HTTP %s %s", req.method, shown);
  auto resp = DoHTTP(*s.httpClient, req, httpMaxBody, [&u, gen] { return u.wakeGen.load() != gen; });
  if (!resp.ok()) {
    s.logf("HTTP error on %s: %v", shown, logValue(resp.error().Message()));
    return resp.error();
  }
  u.httpBody = applyEOLTranslation(std::move(resp->body), u.transMode);
  u.httpBody.shrink_to_fit();  // the body grew by doubling; each unit keeps only what came
  u.httpPos = 0;
  u.httpFetched = true;
  s.logf("HTTP %s -> %d (%d bytes)", shown, resp->status, u.httpBody.size());
  return {};
}

// The length of a leading "N:" or "N1:" of a spec without surrounding white space.
size_t deviceLead(std::string_view s) {
  if (s.size() > 1 && (s[0] == 'N' || s[0] == 'n')) {
    if (s[1] == ':') return 2;
    if (s.size() > 2 && s[1] >= '0' && s[1] <= '9' && s[2] == ':') return 3;
  }
  return 0;
}

// A refused spec as the log shows it: what follows the device hides its login.
std::string shownSpec(std::string_view spec) {
  const std::string body = core::Trim(spec);
  // Only white space comes before body, so its first copy is where it starts.
  const size_t lead = spec.find(body) + deviceLead(body);
  return std::string(spec.substr(0, lead)) + redactSpec(spec.substr(lead));
}

bool jsonReady(const netUnit& u) { return u.parserMode == parserJSON && u.jsonParsed; }

}  // namespace

netUnit::~netUnit() {
  closeTCPLocked();
  dropJSONLocked();
}

void netUnit::dropJSONLocked() {
  jsonParsed = false;
  // Moved out and destroyed here: the document's storage goes with it.
  (void)std::exchange(jsonDoc, JSONDoc());
  if (pool) pool->give(jsonBytes);
  jsonBytes = 0;
  release(jsonBuf);
  jsonPos = 0;
}

void netUnit::closeTCPLocked() {
  std::shared_ptr<Socket> conn;
  {
    std::lock_guard<std::mutex> l(tcpMu);
    conn = std::move(tcpConn);
    release(tcpBuf);
    tcpClosed = true;
  }
  tcpCv.notify_all();
  if (conn) conn->Wake();
  if (tcpReader.joinable()) tcpReader.join();
}

std::string trimDeviceSpec(std::span<const uint8_t> arg) {
  auto end = std::find_if(arg.begin(), arg.end(), [](uint8_t c) { return c == 0 || c == '\r' || c == '\n'; });
  return core::Trim(std::string(arg.begin(), end));
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  for (unsigned char c : out) {
    const bool token = (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!token) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c -= 'a' - 'A';
    if (!upper && c >= 'A' && c <= 'Z') c += 'a' - 'A';
    upper = c == '-';
  }
  return out;
}

core::Bytes applyEOLTranslation(core::Bytes data, uint8_t mode) {
  if (mode < 1 || mode > 3) return data;
  std::string s(data.begin(), data.end());
  switch (mode) {
    case 1:
      replaceAll(s, "\r\n", "\r");
      std::replace(s.begin(), s.end(), '\n', '\r');
      break;
    case 2:
      replaceAll(s, "\r\n", "\n");
      break;
    case 3:
      replaceAll(s, "\r\n", "\n");
      std::replace(s.begin(), s.end(), '\r', '\n');
      replaceAll(s, "\n", "\r\n");
      break;
  }
  return core::Bytes(s.begin(), s.end());
}

core::Result<deviceSpec> normalizeDeviceSpec(std::string_view spec, std::string_view prefix) {
  std::string s = core::Trim(spec);
  s.erase(0, deviceLead(s));
  if (s.find("://") == std::string::npos && !prefix.empty()) {
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    size_t lead = s.find_first_not_of('/');
    s = std::string(p) + "/" + (lead == std::string::npos ? "" : s.substr(lead));
  }
  size_t sep = s.find("://");
  // The errors go to the log: wherever a login could stand is hidden there.
  const auto shown = [spec] { return shownSpec(spec); };
  if (sep == std::string::npos || sep == 0) return core::Errorf("missing scheme in %q", shown());
  const std::string scheme = lower(s.substr(0, sep));
  std::string rest = s.substr(sep + 3);
  if (scheme == "tcp") {
    while (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find(':') == std::string::npos) return core::Errorf("tcp spec missing :port in %q", shown());
    // Checked here, before the resolver sees it: it would wrap a large number.
    const std::string_view port = std::string_view(rest).substr(rest.rfind(':') + 1);
    if (!validPort(port) && !validServiceName(port)) {
      return core::Errorf("tcp spec has an invalid port in %q", shown());
    }
    return deviceSpec{scheme, rest};
  }
  if (scheme == "http" || scheme == "https") {
    size_t cut = rest.find_first_of("/?");
    std::string authority = rest.substr(0, cut);
    // Only the host compares in any case: a login and password stay as written.
    const size_t at = authority.rfind('@');
    const size_t hostAt = at == std::string::npos ? 0 : at + 1;
    authority = authority.substr(0, hostAt) + lower(authority.substr(hostAt));
    std::string path = cut == std::string::npos ? "/" : rest.substr(cut);
    std::string url = scheme + "://" + authority + path;
    if (core::Error e = parseHTTPURL(url)) return e;
    return deviceSpec{scheme, url};
  }
  return core::Errorf("unsupported scheme %q", redactSpec(scheme));
}

void Server::closeConn(netUnit& u) {
  // A command waiting on the network is woken until the lock comes free.
  while (!u.mu.try_lock()) {
    u.wakeGen++;
    {
      std::lock_guard<std::mutex> t(u.tcpMu);
      if (u.tcpConn) u.tcpConn->Wake();
    }
    u.tcpCv.notify_all();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::lock_guard<std::mutex> l(u.mu, std::adopt_lock);
  resetUnitLocked(u);
}

core::Error Server::handleNetPacket(uint8_t unit, uint8_t cmd, uint8_t aux1, uint8_t aux2) {
  const size_t L = size_t{aux1} * 256 + aux2;
  // Argument bytes come before the unit's lock: a Close must not wait on the guest.
  std::array<uint8_t, 256> text{};
  core::Bytes payload;
  switch (cmd) {
    case 0x2C:
    case 0x4F:
    case 0x51:
    case 0xFD:
    case 0xFE:
      if (core::Error e = readExact(text)) return e;
      break;
    case 0x57:
      payload.resize(L);
      if (core::Error e = readExact(payload)) return e;
      break;
  }

  const uint8_t id = unit == 0 ? 1 : unit;
  std::shared_ptr<netUnit> u = netUnitAt(id, [this, id] { return std::make_shared<netUnit>(id, jsonDocs); });
  core::Bytes immediate;  // written after the lock is let go
  {
    std::lock_guard<std::mutex> lock(u->mu);
    const uint64_t gen = u->wakeGen.load();
    const auto aborted = [&u, gen] { return u->wakeGen.load() != gen; };
    uint8_t& status = u->lastErr;
    switch (cmd) {
      case 0x00:
        immediate = {0x01};
        break;
      case 0x01:
        immediate = u->lastResp;
        if (L != 0) immediate.resize(L, 0);
        break;
      case 0x02:
        immediate = {u->lastErr};
        break;
      case 0x2C:
        u->prefix = trimDeviceSpec(text);
        status = ndevStatusSuccess;
        break;
      case 0x30:
        u->lastResp.assign(256, 0);
        std::copy_n(u->prefix.begin(), std::min<size_t>(u->prefix.size(), 256), u->lastResp.begin());
        status = ndevStatusSuccess;
        break;
      case 0x43:
        logf("NET[%d] CLOSE", unit);
        resetUnitLocked(*u);
        release(u->lastResp);
        status = ndevStatusSuccess;
        break;
      case 0x4D:
        u->httpChanMode = aux2 != 0 ? aux2 : aux1;
        status = ndevStatusSuccess;
        break;
      case 0x4F: {
        resetUnitLocked(*u);
        u->transMode = aux2;
        const std::string spec = trimDeviceSpec(text);
        auto norm = normalizeDeviceSpec(spec, u->prefix);
        if (!norm.ok()) {
          logf("NET[%d] OPEN invalid spec %q: %v", unit, logValue(shownSpec(spec)), logValue(norm.error().Message()));
          status = ndevStatusInvalidSpec;
          break;
        }
        if (norm->scheme == "tcp") {
          const std::string shown = redactTCPTarget(norm->target);
          logf("NET[%d] OPEN TCP %s", unit, logValue(shown));
          auto sock = DialTCP(norm->target, tcpDialTimeout, aborted);
          if (!sock.ok()) {
            logf("NET[%d] TCP dial error %s: %v", unit, logValue(shown),
                 logValue(redactTCPTargetIn(sock.error().Message(), norm->target)));
            status = ndevStatusGeneralErr;
            break;
          }
          {
            // After Close nothing new is kept: no one would close it.
            std::lock_guard<std::mutex> l(tablesMu);
            if (closed) {
              status = ndevStatusGeneralErr;
              break;
            }
          }
          u->kind = "tcp";
          {
            std::lock_guard<std::mutex> l(u->tcpMu);
            u->tcpConn = *sock;
            u->tcpBuf.clear();
            u->tcpClosed = false;
          }
          if (auto err = startTCPReader(*u, *sock)) {
            // No reader, no connection: the open fails and the unit is as before it.
            logf("NET[%d] TCP %s: %v", unit, logValue(shown), err);
            u->closeTCPLocked();
            u->kind.clear();
            status = ndevStatusGeneralErr;
            break;
          }
          status = ndevStatusSuccess;
          break;
        }
        u->kind = "http";
        u->httpURL = norm->target;
        u->httpMethod = aux1 == 5 || aux1 == 9 ? "DELETE" : aux1 == 8 || aux1 == 14 ? "PUT" : aux1 == 13 ? "POST" : "GET";
        logf("NET[%d] OPEN %s %s (mode=0x%02X trans=0x%02X)", unit, u->httpMethod, logValue(redactURL(u->httpURL)),
             aux1, aux2);
        status = ndevStatusSuccess;
        break;
      }
      case 0x50: {
        if (u->kind != "http" || ensureHTTPFetched(*this, *u, gen)) {
          status = ndevStatusGeneralErr;
          break;
        }
        // A failed parse keeps the document before it, so the new one gets
        // only what the pool has left.
        size_t bytes = 0;
        auto doc = ParseJSON(std::string_view(reinterpret_cast<const char*>(u->httpBody.data()), u->httpBody.size()),
                             u->pool ? u->pool->left() : SIZE_MAX, &bytes);
        if (!doc.ok()) {
          logf("NET[%d] JSON parse error: %v", unit, logValue(doc.error().Message()));
          status = ndevStatusGeneralErr;
          break;
        }
        u->dropJSONLocked();
        u->jsonDoc = std::move(*doc);
        u->jsonBytes = bytes;
        if (u->pool) u->pool->take(bytes);
        u->jsonParsed = true;
        status = ndevStatusSuccess;
        break;
      }
      case 0x51: {
        const std::string query = trimDeviceSpec(text);
        if (!u->jsonParsed) {
          status = ndevStatusGeneralErr;
          break;
        }
        std::string result = QueryJSON(u->jsonDoc, query);
        logf("NET[%d] JSON query %q -> %q", unit, logValue(query), logValue(result));
        if (!result.empty()) result += u->lineEnding;
        // A fresh buffer: the last result's storage goes with it.
        u->jsonBuf = core::Bytes(result.begin(), result.end());
        u->jsonPos = 0;
        status = ndevStatusSuccess;
        break;
      }
      case 0x52: {
        u->lastResp.clear();
        if (L == 0) {
          status = ndevStatusGeneralErr;
        } else if (u->kind == "tcp") {
          std::unique_lock<std::mutex> l(u->tcpMu);
          u->tcpCv.wait_for(l, tcpReadWait, [&] { return !u->tcpBuf.empty() || u->tcpClosed; });
          if (!u->tcpBuf.empty()) {
            size_t n = std::min(L, u->tcpBuf.size());
            u->lastResp.assign(u->tcpBuf.begin(), u->tcpBuf.begin() + static_cast<ptrdiff_t>(n));
            u->tcpBuf.erase(u->tcpBuf.begin(), u->tcpBuf.begin() + static_cast<ptrdiff_t>(n));
            u->tcpCv.notify_all();  // room for the reader
            status = ndevStatusSuccess;
          } else {
            status = u->tcpClosed ? ndevStatusEOF : ndevStatusSuccess;
          }
        } else if (u->kind == "http" && jsonReady(*u)) {
          u->lastResp = takeFrom(u->jsonBuf, u->jsonPos, L);
          status = u->lastResp.empty() ? ndevStatusEOF : ndevStatusSuccess;
        } else if (u->kind == "http") {
          if (ensureHTTPFetched(*this, *u, gen)) {
            status = ndevStatusGeneralErr;
          } else {
            u->lastResp = takeFrom(u->httpBody, u->httpPos, L);
            status = u->lastResp.empty() ? ndevStatusEOF : ndevStatusSuccess;
          }
        } else {
          status = ndevStatusNotConnected;
        }
        break;
      }
      case 0x53: {
        size_t waiting = 0;
        uint8_t err = ndevStatusNotConnected;
        if (u->kind == "tcp") {
          std::lock_guard<std::mutex> l(u->tcpMu);
          waiting = u->tcpBuf.size();
          err = waiting == 0 && u->tcpClosed ? ndevStatusEOF : ndevStatusSuccess;
        } else if (u->kind == "http" && jsonReady(*u)) {
          waiting = u->jsonBuf.size() - u->jsonPos;
          err = waiting == 0 ? ndevStatusEOF : ndevStatusSuccess;
        } else if (u->kind == "http") {
          if (ensureHTTPFetched(*this, *u, gen)) {
            err = ndevStatusGeneralErr;
          } else {
            waiting = u->httpBody.size() - u->httpPos;
            err = waiting == 0 ? ndevStatusEOF : ndevStatusSuccess;
          }
        }
        waiting = std::min<size_t>(waiting, 65535);
        u->lastResp = {static_cast<uint8_t>(waiting >> 8), static_cast<uint8_t>(waiting),
                       static_cast<uint8_t>(err == ndevStatusSuccess ? 1 : 0), err};
        status = ndevStatusSuccess;
        break;
      }
      case 0x54:
        u->transMode = aux1;
        status = ndevStatusSuccess;
        break;
      case 0x57: {
        if (u->kind == "tcp") {
          std::shared_ptr<Socket> conn;
          {
            std::lock_guard<std::mutex> l(u->tcpMu);
            conn = u->tcpConn;
          }
          if (!conn) {
            status = ndevStatusNotConnected;
          } else if (!payload.empty() &&
                     conn->WriteAll(payload.data(), payload.size(), Clock::now() + tcpWriteTimeout)) {
            status = ndevStatusGeneralErr;
          } else {
            status = ndevStatusSuccess;
          }
        } else if (u->kind == "http" && u->httpChanMode == httpChanSetHeaders) {
          std::string line(payload.begin(), payload.end());
          while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == '\0')) line.pop_back();
          size_t colon = line.find(':');
          if (colon != std::string::npos && colon > 0) {
            u->httpHeaders[core::Trim(line.substr(0, colon))] = core::Trim(line.substr(colon + 1));
          }
          status = ndevStatusSuccess;
        } else if (u->kind == "http") {
          // Past the cap the write fails and keeps only what fits; the first such write is logged.
          const size_t fits = std::min(payload.size(), httpMaxPostBody - u->httpPostBody.size());
          u->httpPostBody.insert(u->httpPostBody.end(), payload.begin(),
                                 payload.begin() + static_cast<ptrdiff_t>(fits));
          u->httpFetched = false;
          status = ndevStatusSuccess;
          if (fits < payload.size()) {
            if (!u->httpPostFull) logf("NET[%d] POST body past %d bytes: write refused", unit, httpMaxPostBody);
            u->httpPostFull = true;
            status = ndevStatusGeneralErr;
          }
        } else {
          status = ndevStatusNotConnected;
        }
        break;
      }
      case 0xFB:
        if (aux1 == 1) u->lineEnding = std::string(1, static_cast<char>(aux2));
        status = ndevStatusSuccess;
        break;
      case 0xFC:
        u->parserMode = aux1 != 0 ? aux1 : aux2;
        u->dropJSONLocked();
        status = ndevStatusSuccess;
        break;
      case 0xFD:
        u->login = trimDeviceSpec(text);
        status = ndevStatusSuccess;
        break;
      case 0xFE:
        u->password = trimDeviceSpec(text);
        status = ndevStatusSuccess;
        break;
      default:
        logf("NET[%d] unhandled cmd 0x%02X (aux=%02X %02X)", unit, cmd, aux1, aux2);
        status = ndevStatusGeneralErr;
        break;
    }
  }
  return writeBytes(immediate);
}

}  // namespace gloamer
