/*
 * Checks the listing at two levels: the two parsers on fixed bodies, then ProbeSessions against
 * RawServer, a real socket server on the loopback address. RawServer sends prepared bytes as they
 * are, so answers that break off can be played too, and records the paths it was asked for, which
 * shows whether the JSON form was requested. ProbeOne probes just the port of one such server.
 */
#include "web/session_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace {

// Each expected line starts with 9000, the port passed in, although the bodies state 8082. The
// literal in the last case is split after \x01 because the letters "ad" would otherwise be read as
// part of the hex escape.
TEST(SessionLineFromText, TakesFieldsTwoToSixOfSixOrMore) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      {"8082 bench vexa 42m 7 lab\n", "9000 bench vexa 42m 7 lab"},
      {"  8082\tbench  vexa\n42m 7 lab extra more\n", "9000 bench vexa 42m 7 lab"},
      {". . . . . .\n", "9000 . . . . ."},
      {"8082 bench vexa 42m 7\n", std::nullopt},
      {"", std::nullopt},
      {"8082 b\x01" "ad vexa 42m 7 lab", "9000 . vexa 42m 7 lab"},  // not a usable token
  };
  for (const auto& c : cases) EXPECT_EQ(SessionLineFromText(9000, c.body), c.want) << c.body;
}

// A value with a space, such as "two words", is unusable and becomes "." while the rest of the
// line stays. "cordel" has to be the boolean true; the string "true" is refused.
TEST(SessionLineFromJson, UsesTheSessionAndTheLabelOfACordelRecord) {
  struct Case {
    const char* body;
    std::optional<std::string> want;
  } cases[] = {
      // The record's own board keys are not used: the label's fields are.
      {R"({"cordel":true,"port":1,"session":"bench","board":"X","version":"X","board_id":"X","board_name":"X",)"
       R"("label":"p=1,b=vexa,v=42m,id=7,name=lab","pid":5})",
       "9000 bench vexa 42m 7 lab"},
      {R"({"cordel":true})", "9000 . . . . ."},
      {R"({"cordel":true,"session":"two words","label":"p=1,name=lab"})", "9000 . . . . lab"},
      {R"({"cordel":false,"session":"bench"})", std::nullopt},
      {R"({"session":"bench"})", std::nullopt},
      {R"({"cordel":"true"})", std::nullopt},
      {R"({"cordel":true,"session":7})", std::nullopt},  // a key of the wrong kind
      {R"({"cordel":true,"port":"8080"})", std::nullopt},
      {R"([true])", std::nullopt},
      {R"({"cordel":true,"session":"bench")", std::nullopt},  // cut short
  };
  for (const auto& c : cases) EXPECT_EQ(SessionLineFromJson(9000, c.body), c.want) << c.body;
}

// last lies below first, so the call returns before it starts a thread.
TEST(ProbeSessions, AnEmptyRangeAsksNobody) { EXPECT_TRUE(ProbeSessions("127.0.0.1", 9001, 9000, {}).empty()); }

// A loopback HTTP server answering each path with a raw response; a path
// without one is held open unanswered.
class RawServer {
 public:
  explicit RawServer(std::map<std::string, std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system pick a free one; getsockname below finds out which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(fd_, 16) != 0) return;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Comes last, when the socket is listening and port_ is set.
    thread_ = std::thread([this] { Accept(); });
  }
  // The order matters: shutdown wakes the blocked accept, which ends Accept, and only after that
  // thread is joined does conns_ stop growing and can be walked. The descriptor is closed last, so
  // its number can't be reused while accept may still hold it.
  ~RawServer() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    for (std::thread& t : conns_) t.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because the connection threads append to paths_.
  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> l(mu_);
    return paths_;
  }

 private:
  void Accept() {
    for (;;) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Each connection has its own thread, so one held open unanswered does not keep the next
      // from being accepted. c is copied because the loop goes on.
      conns_.emplace_back([this, c] { Serve(c); });
    }
  }
  void Serve(int c) {
    std::string in;
    char buf[1024];
    // A request may arrive in pieces, so reading goes on until the blank line that ends its
    // headers.
    while (in.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    // In "GET /session HTTP/1.1" the path starts at 4 and the next space is at 12, which gives 12
    // - 4 = 8 characters.
    std::string path = in.substr(4, in.find(' ', 4) - 4);
    {
      std::lock_guard<std::mutex> l(mu_);
      // Recorded before the answer goes out, so the path is listed by the time the client has its
      // reply.
      paths_.push_back(path);
    }
    // Needs no lock: answers_ does not change once the server runs.
    auto it = answers_.find(path);
    if (it != answers_.end()) {
      (void)!write(c, it->second.data(), it->second.size());
    } else {
      (void)!read(c, buf, sizeof buf);  // until the client gives up
    }
    close(c);
  }

  std::map<std::string, std::string> answers_;
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// Content-Length matches the body here, so the case with a text cut short writes its response by
// hand.
std::string Answer(const std::string& status, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The session is "js" here and "bench" in the texts, so a listed line shows which of the two forms
// it came from.
const std::string kJson = R"({"cordel":true,"session":"js","label":"p=1,b=vexa,v=1,id=9,name=lab"})";

std::vector<std::string> ProbeOne(RawServer& s) {
  // Also the time a case with an unanswered path has to wait for each such request.
  return ProbeSessions("127.0.0.1", s.port(), s.port(), std::chrono::milliseconds(500));
}

// Each case gives the two answers, the lines expected and the paths asked in order. The text cut
// short promises 90 bytes and sends 23, so it counts as a read error and the JSON form is not
// tried, although it would have given a line.
TEST(ProbeSessions, FollowsTheHeaderRules) {
  const std::string session = "X-Cordel-Session: 1\r\n", pid = "X-Cordel-Pid: 77\r\n";
  const std::string six = "1 bench vexa 42m 7 lab\n", five = "1 bench vexa 42m 7\n";
  struct Case {
    const char* what;
    std::string text;
    std::string json;  // "" leaves /session.json unanswered
    std::vector<std::string> want;
    std::vector<std::string> asked;
  } cases[] = {
      {"a console", Answer("200 OK", session, six), "", {"P bench vexa 42m 7 lab"}, {"/session"}},
      {"header name in any case, value trimmed", Answer("200 OK", "x-cordel-session:  1 \r\n", six), "",
       {"P bench vexa 42m 7 lab"}, {"/session"}},
      {"a plain server", Answer("200 OK", "", six), "", {}, {"/session"}},
      {"a session header other than 1", Answer("200 OK", "X-Cordel-Session: yes\r\n", six), "", {}, {"/session"}},
      {"not 200", Answer("404 Not Found", session + pid, six), Answer("200 OK", "", kJson), {}, {"/session"}},
      {"five fields with a pid: JSON", Answer("200 OK", pid, five), Answer("200 OK", "", kJson),
       {"P js vexa 1 9 lab"}, {"/session", "/session.json"}},
      {"a pid without a text: JSON", Answer("200 OK", pid, ""), Answer("200 OK", "", kJson), {"P js vexa 1 9 lab"},
       {"/session", "/session.json"}},
      {"five fields of a session: JSON", Answer("200 OK", session, five), Answer("200 OK", "", kJson),
       {"P js vexa 1 9 lab"}, {"/session", "/session.json"}},
      {"JSON not 200", Answer("200 OK", pid, five), Answer("500 Oops", "", kJson), {}, {"/session", "/session.json"}},
      {"JSON not a console", Answer("200 OK", pid, five), Answer("200 OK", "", R"({"cordel":false})"), {},
       {"/session", "/session.json"}},
      {"a text cut short is a read error", "HTTP/1.1 200 OK\r\n" + session + "Content-Length: 90\r\n\r\n" + six,
       Answer("200 OK", "", kJson), {}, {"/session"}},
      {"a silent JSON", Answer("200 OK", pid, five), "", {}, {"/session", "/session.json"}},
  };
  for (auto& c : cases) {
    std::map<std::string, std::string> answers = {{"/session", c.text}};
    if (!c.json.empty()) answers["/session.json"] = c.json;
    RawServer s(answers);
    // The port is known only once the server runs, so the "P" that starts each expected line is
    // replaced here.
    for (std::string& w : c.want) w.replace(0, 1, std::to_string(s.port()));
    EXPECT_EQ(ProbeOne(s), c.want) << c.what;
    EXPECT_EQ(s.paths(), c.asked) << c.what;
  }
}

TEST(ProbeSessions, ReadsAtMostTheCapOfEachBody) {
  const std::string tail = " bench vexa 42m 7 n";
  // Pads with spaces between the first field and the rest, so the last field is the very last
  // byte. For 4096 that is 1 + 4076 + 19; one byte more pushes the "n" past the cap and leaves
  // five fields.
  auto text = [&](size_t size) { return "1" + std::string(size - 1 - tail.size(), ' ') + tail; };
  auto json = [&](size_t size) {
    std::string head = R"({"cordel":true,"session":"js","pad":")", end = "\"}";
    // The closing brace is the last byte, so a record one byte over the cap loses it and no longer
    // parses.
    return head + std::string(size - head.size() - end.size(), 'x') + end;
  };
  const std::string session = "X-Cordel-Session: 1\r\n";
  struct Case {
    std::string text, json;
    bool found;
  } cases[] = {
      {text(kSessionTextReadCap), "", true},
      // The last field lies past the cap: five fields, then the JSON form.
      {text(kSessionTextReadCap + 1), json(kSessionJsonReadCap), true},
      {text(kSessionTextReadCap + 1), json(kSessionJsonReadCap + 1), false},
  };
  for (const auto& c : cases) {
    std::map<std::string, std::string> answers = {{"/session", Answer("200 OK", session, c.text)}};
    if (!c.json.empty()) answers["/session.json"] = Answer("200 OK", "", c.json);
    RawServer s(answers);
    EXPECT_EQ(ProbeOne(s).size(), c.found ? 1u : 0u) << c.text.size() << " " << c.json.size();
  }
}

// The server takes the request but sends nothing, so the time-out ends the probe. The recorded
// path shows that the port was asked, and that no second request followed.
TEST(ProbeSessions, ASilentPortIsLeftOut) {
  RawServer silent({});
  EXPECT_TRUE(ProbeOne(silent).empty());
  EXPECT_EQ(silent.paths(), std::vector<std::string>{"/session"});
}

}  // namespace
