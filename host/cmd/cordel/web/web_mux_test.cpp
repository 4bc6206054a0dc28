/*
 * Drives WebMux::Serve with hand-built requests, over no socket, and reads status, headers and
 * body back. The handlers draw on process-wide state (the board label, the_ram, the active web
 * address, SESSION), so the Routes fixture resets the first three around its tests and each test
 * sets only what it needs. Two plain tests call the title and JSON helpers directly, without the
 * mux.
 */
#include "web/web_mux.h"

#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/options.h"
#include "link/label_cache.h"
#include "mirror/coco1_ram.h"
#include "web/web_home.h"
#include "web/web_page.h"
#include "web/web_session.h"

namespace {

HttpRequest Get(const std::string& target, const std::string& host = "localhost:8080") {
  HttpRequest req{http::verb::get, target, 11};
  if (!host.empty()) req.set(http::field::host, host);
  return req;
}

WebConsoleConfig Config(const std::string& session = "") {
  WebConsoleConfig c;
  c.Bind = ":8080";
  c.Session = session;
  return c;
}

class Routes : public ::testing::Test {
 protected:
  // Clears a label the test before may have set, since TearDown does not, and installs a RAM,
  // without which "/ram" would answer 503.
  void SetUp() override {
    setBoardLabel("");
    the_ram.store(std::make_shared<Coco1Ram>());
  }
  void TearDown() override {
    the_ram.store(nullptr);
    setActiveWebAddr("", 0);
  }
};

// Near misses such as "/ram/x" and "/pico_rpcx" pin where a route ends: they fall through to the
// home handler, which answers 404. The 503 of "/pico_rpc" shows that the request got past the
// cross-site check, which would have given 403.
TEST_F(Routes, EachPathReachesItsHandler) {
  WebMux mux(Config(), true);
  struct Case {
    const char* target;
    http::status status;
    const char* contentType;
  } cases[] = {
      {"/", http::status::ok, "text/html; charset=utf-8"},
      {"/index.html", http::status::ok, "text/html; charset=utf-8"},
      {"/nothing", http::status::not_found, "text/plain; charset=utf-8"},
      {"/index.htm", http::status::not_found, "text/plain; charset=utf-8"},
      {"/session", http::status::ok, "text/plain; charset=utf-8"},
      {"/session.json", http::status::ok, "application/json; charset=utf-8"},
      {"/ram", http::status::ok, "text/plain; charset=utf-8"},
      {"/ram.bin", http::status::ok, "application/octet-stream"},
      {"/ram.hex", http::status::ok, "text/plain; charset=utf-8"},
      {"/ram/x", http::status::not_found, "text/plain; charset=utf-8"},
      {"/ws", http::status::bad_request, "text/plain; charset=utf-8"},  // not an upgrade
      {"/pico_rpc", http::status::service_unavailable, "text/plain; charset=utf-8"},
      {"/pico_rpc/ping", http::status::service_unavailable, "text/plain; charset=utf-8"},
      {"/pico_rpcx", http::status::not_found, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    HttpResponse r = mux.Serve(Get(c.target));
    EXPECT_EQ(r.result(), c.status) << c.target;
    EXPECT_EQ(r[http::field::content_type], c.contentType) << c.target;
  }
}

// The host is compared without regard to case or port, and IPv6 needs its brackets: "[::1]"
// passes, "::1" does not. The refused hosts get 200 from the mux built with loopbackListener
// false, so the flag alone makes the difference.
TEST_F(Routes, OnLoopbackOnlyALocalHostHeaderIsServed) {
  WebMux loopback(Config(), true), everywhere(Config(), false);
  for (const char* host : {"localhost", "localhost:8080", "LOCALHOST:1", "127.0.0.1:9", "[::1]:8080", "[::1]"}) {
    EXPECT_EQ(loopback.Serve(Get("/session", host)).result(), http::status::ok) << host;
  }
  for (const char* host : {"evil.example:8080", "127.0.0.2", "localhost.evil", "", "::1"}) {
    HttpResponse r = loopback.Serve(Get("/session", host));
    EXPECT_EQ(r.result(), http::status::forbidden) << host;
    EXPECT_EQ(everywhere.Serve(Get("/session", host)).result(), http::status::ok) << host;
  }
  EXPECT_EQ(loopback.Serve(Get("/", "rebound.example")).result(), http::status::forbidden);
}

// Origin must match the request's own Host, port included: Get sends localhost:8080, so
// localhost:9999 is refused, while LOCALHOST:8080 gets through to the bridge, whose 503 stands for
// success here. For Sec-Fetch-Site, same-site is refused like cross-site; same-origin and none
// pass.
TEST_F(Routes, CrossSiteRequestsCannotRefreshRamOrCallTheBoard) {
  WebMux mux(Config(), true);
  struct Case {
    const char* target;
    const char* header;
    const char* value;
    http::status status;
  } cases[] = {
      {"/ram?live=1", "Sec-Fetch-Site", "cross-site", http::status::forbidden},
      {"/ram?sync=1", "Sec-Fetch-Site", "same-site", http::status::forbidden},
      {"/ram?live=1", "Sec-Fetch-Site", "same-origin", http::status::ok},
      {"/ram?live=1", "Sec-Fetch-Site", "none", http::status::ok},
      {"/ram?live=1", "Origin", "http://evil.example", http::status::forbidden},
      {"/ram?live=1", "Origin", "http://localhost:9999", http::status::forbidden},
      {"/ram?live=1", "Origin", "null", http::status::forbidden},
      {"/ram?live=1", "Origin", "http://localhost:8080", http::status::ok},
      {"/ram", "Sec-Fetch-Site", "cross-site", http::status::ok},  // a plain dump stays readable
      {"/pico_rpc/ping", "Sec-Fetch-Site", "cross-site", http::status::forbidden},
      {"/pico_rpc", "Origin", "https://localhost:8080.evil", http::status::forbidden},
      {"/pico_rpc/ping", "Origin", "http://LOCALHOST:8080", http::status::service_unavailable},
  };
  for (const auto& c : cases) {
    HttpRequest req = Get(c.target);
    req.set(c.header, c.value);
    EXPECT_EQ(mux.Serve(req).result(), c.status) << c.target << " " << c.header << ": " << c.value;
  }
}

// The order is session, board name, board id. "bench 7" holds a blank and "." is how a missing
// value is written, so both are passed over; board and version do not enter the title.
TEST(ConsoleTitle, TakesTheFirstUsableOfSessionNameAndId) {
  EXPECT_EQ(computeConsoleTitle("bench7", "vexa", "42m", "7", "lab"), "bench7 Console");
  EXPECT_EQ(computeConsoleTitle("bench 7", "vexa", "42m", "7", "lab"), "lab Console");
  EXPECT_EQ(computeConsoleTitle(".", "vexa", "42m", "7", ""), "7 Console");
  EXPECT_EQ(computeConsoleTitle("", "vexa", "42m", "", ""), "Console");
  WebConsoleConfig c = Config("  bench7 \t");
  EXPECT_EQ(sessionName(c), "bench7");
  // SESSION is the fallback once the configured name is blank after trimming. It is global, so it
  // is emptied again below for the tests that follow.
  SESSION = " fromflag ";
  EXPECT_EQ(sessionName(Config("   ")), "fromflag");
  SESSION = "";
  EXPECT_EQ(sessionName(Config()), "");
}

TEST_F(Routes, TheHomePageCarriesTheEscapedTitle) {
  setBoardLabel("p=1,b=vexa,v=42m,id=7,name=<lab&co>");
  HttpResponse r = WebMux(Config(), true).Serve(Get("/"));
  EXPECT_NE(r.body().find("<title>&lt;lab&amp;co&gt; Console</title>"), std::string::npos);
  EXPECT_EQ(r.body().find("<title>Console</title>"), std::string::npos);
  EXPECT_EQ(WebMux(Config(" bench7 "), true).Serve(Get("/index.html")).body().find("<title>bench7 Console</title>") !=
                std::string::npos,
            true);
  // Backs the check above: if the embedded page lacked the plain title, its absence from the
  // answer would prove nothing.
  ASSERT_NE(WebPageHtml().find("<title>Console</title>"), std::string_view::npos);
}

TEST_F(Routes, SessionTextHeadersAndJson) {
  setBoardLabel("p=1,b=vexa,v=42m,id=7,name=lab");
  // The bind asks for port 0 and the second argument is the port in use, so the answers give 43210
  // as port while bind keeps its ":0".
  setActiveWebAddr("127.0.0.1:0", 43210);
  WebMux mux(Config("bench7"), true);
  HttpResponse text = mux.Serve(Get("/session"));
  EXPECT_EQ(text.body(), "43210 bench7 vexa 42m 7 lab\n");
  EXPECT_EQ(text[http::field::cache_control], "no-store");
  EXPECT_EQ(text["X-Cordel-Session"], "1");
  EXPECT_EQ(text["X-Cordel-Pid"], std::to_string(getpid()));

  // format is matched without regard to case, and the .json path wins over format=text.
  for (const char* target : {"/session.json", "/session?format=JSON", "/session.json?format=text"}) {
    HttpResponse json = mux.Serve(Get(target));
    ASSERT_EQ(json[http::field::content_type], "application/json; charset=utf-8") << target;
    ASSERT_EQ(json.body().back(), '\n');
    // ordered_json keeps the keys as written; plain json would sort them and the order check below
    // would fail.
    auto j = nlohmann::ordered_json::parse(json.body());
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"cordel", "port", "session", "board", "version", "board_id",
                                              "board_name", "bind", "wire", "label", "pid"}));
    EXPECT_EQ(j["cordel"], true);
    EXPECT_EQ(j["port"], 43210);
    EXPECT_EQ(j["session"], "bench7");
    EXPECT_EQ(j["board_name"], "lab");
    EXPECT_EQ(j["bind"], "127.0.0.1:0");
    EXPECT_EQ(j["label"], "p=1,b=vexa,v=42m,id=7,name=lab");
    EXPECT_EQ(j["pid"], getpid());
  }
}

// The text line is split at blanks, so a missing value is a dot, and a session name with a blank
// in it becomes one too.
TEST_F(Routes, SessionWithoutLabelOrNameIsDots) {
  WebMux mux(Config("two words"), true);
  EXPECT_EQ(mux.Serve(Get("/session", "localhost")).body(), ". . . . . .\n");
  EXPECT_EQ(mux.Serve(Get("/session", "localhost:8123")).body(), "8123 . . . . .\n");  // the Host's port
  WebConsoleConfig c = Config();
  // The configured port comes before the Host's: Get sends 8080, the answer says 8082.
  c.Port = 8082;
  setActiveWebAddr("", 0);
  auto j = nlohmann::json::parse(WebMux(c, true).Serve(Get("/session.json")).body());
  EXPECT_EQ(j["port"], 8082);
  EXPECT_EQ(j["bind"], ":8080");  // the configured bind when none is active
}

// Each bad byte becomes U+FFFD (EF BF BD), so two bytes give two marks. Left as they were, they
// would make the parse throw.
TEST(SessionInfoJson, LabelBytesThatAreNotUtf8AreReplaced) {
  SessionInfo info;
  info.Label = "p=1,name=\xff\xfe";
  std::string s = EncodeSessionInfo(info);
  auto j = nlohmann::json::parse(s);
  EXPECT_EQ(j["label"], "p=1,name=\xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
