/*
 * Tells a caller which console answers at this address: its port, session, board label fields and
 * process id. serveSession gathers these from the configuration, the active address and the cached
 * board label, then writes them as JSON or as one line of text. The console's page title is chosen
 * here too, from the same kind of values.
 */
#include "web/web_session.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "base/options.h"
#include "core/strings.h"
#include "link/label_cache.h"

std::string EncodeSessionInfo(const SessionInfo& info) {
  // The ordered type keeps the keys in the order they are set.
  nlohmann::ordered_json j;
  j["cordel"] = info.Cordel;
  j["port"] = info.Port;
  j["session"] = info.Session;
  j["board"] = info.Board;
  j["version"] = info.Version;
  j["board_id"] = info.BoardID;
  j["board_name"] = info.BoardName;
  j["bind"] = info.Bind;
  j["wire"] = info.Wire;
  j["label"] = info.Label;
  j["pid"] = info.Pid;
  // Compact, on one line. The replace handler puts a substitute character for invalid UTF-8, where
  // the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string computeConsoleTitle(const std::string& session, const std::string&, const std::string&,
                                const std::string& id, const std::string& name) {
  // The first valid value wins: session, then board name, then board id. The two unnamed
  // parameters have no effect.
  for (const std::string* v : {&session, &name, &id}) {
    auto [t, ok] = validLabelOrSessionValue(*v);
    if (ok) return t + " Console";
  }
  return "Console";
}

namespace {

int HostHeaderPort(const HttpRequest& req) {
  auto h = req.find(http::field::host);
  if (h == req.end()) return 0;
  std::string port = SplitHostPort(std::string_view(h->value().data(), h->value().size())).second;
  int v = 0;
  auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  // The whole text must be a number: "localhost:8080" gives 8080, while "localhost:80x" gives 0
  // because parsing stops early.
  if (ec != std::errc() || p != port.data() + port.size() || port.empty()) return 0;
  return v;
}

}  // namespace

HttpResponse serveSession(const WebConsoleConfig& config, const HttpRequest& req) {
  // Comes before getBoardLabel() below, which reads the label this call sees to.
  ensureBoardLabelLoaded();
  auto [validSession, ok] = validLabelOrSessionValue(sessionName(config));
  std::string session = ok ? validSession : "";
  std::string label = getBoardLabel();
  LabelFields f = parseLabelFields(label);

  auto [bind, port] = getActiveWebAddr();
  // The configured port wins over the recorded one, and the Host header is the last resort. That
  // header can parse as negative, which max turns into 0, meaning unknown.
  if (config.Port > 0) port = config.Port;
  if (bind.empty()) bind = config.Bind;
  if (port <= 0) port = std::max(HostHeaderPort(req), 0);

  SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
  std::string format = QueryGet(ParseQuery(t.query), "format");
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
  // Either the path suffix or format=json selects JSON; only the format value ignores case.
  bool json = t.path.size() >= 5 && t.path.compare(t.path.size() - 5, 5, ".json") == 0;

  HttpResponse res;
  if (json || format == "json") {
    SessionInfo info;
    info.Port = port;
    info.Session = session;
    info.Board = f.Board;
    info.Version = f.Version;
    info.BoardID = f.ID;
    info.BoardName = f.Name;
    info.Bind = bind;
    info.Wire = WIRE;
    info.Label = label;
    info.Pid = static_cast<int>(getpid());
    res = TextResponse(req, http::status::ok, "application/json; charset=utf-8", EncodeSessionInfo(info) + "\n");
  } else {
    // Fields go by position, so an unknown port is written as "." to keep the others in place.
    std::string body = Format("%s %s %s %s %s %s\n", port > 0 ? std::to_string(port) : ".", dotOrValidToken(session),
                              dotOrValidToken(f.Board), dotOrValidToken(f.Version), dotOrValidToken(f.ID),
                              dotOrValidToken(f.Name));
    res = TextResponse(req, http::status::ok, "text/plain; charset=utf-8", std::move(body));
  }
  // Label, session and process can change between requests, so a stored answer could be wrong.
  res.set(http::field::cache_control, "no-store");
  res.set("X-Cordel-Session", "1");
  res.set("X-Cordel-Pid", std::to_string(getpid()));
  return res;
}
