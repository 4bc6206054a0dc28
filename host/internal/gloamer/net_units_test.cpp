#include "gloamer/net_units.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/testing/thread_limit.h"
#include "core/testing/wait.h"
#include "gloamer/http_client.h"
#include "gloamer/server.h"
#include "gloamer/test_peer.h"
#include "gloamer/test_streams.h"

namespace gloamer {
namespace {

using core::Bytes;
using ::testing::HasSubstr;
using testing::B;
using testing::TempDir;

// ---- pure helpers ----

TEST(NetSpec, Normalize) {
  struct {
    const char *spec, *prefix, *scheme, *target;
  } ok[] = {
      {"N1:tcp://10.1.2.3:23/", "", "tcp", "10.1.2.3:23"},
      {"  n:TCP://host:99//  ", "", "tcp", "host:99"},
      {"N:HTTP://Example.COM:8080/Some/Path?Q=A", "", "http", "http://example.com:8080/Some/Path?Q=A"},
      {"https://Host.Example?x=Y", "", "https", "https://host.example?x=Y"},
      // A login and password compare in their case; the host does not.
      {"HTTP://Bob:S3CreT@Example.COM:8080/P", "", "http", "http://Bob:S3CreT@example.com:8080/P"},
      {"http://host", "", "http", "http://host/"},
      {"file.json", "http://h/dir/", "http", "http://h/dir/file.json"},
      {"N2:/file.json", "http://h/dir//", "http", "http://h/dir/file.json"},
      {"tcp://other:1", "http://h/", "tcp", "other:1"},  // a scheme ignores the prefix
  };
  for (auto& c : ok) {
    auto r = normalizeDeviceSpec(c.spec, c.prefix);
    ASSERT_TRUE(r.ok()) << c.spec << ": " << r.error().Message();
    EXPECT_EQ(r->scheme, c.scheme) << c.spec;
    EXPECT_EQ(r->target, c.target) << c.spec;
  }
  struct {
    const char *spec, *prefix, *err;
  } bad[] = {
      {"tcp://10.1.2.3", "", "tcp spec missing :port in \"tcp://10.1.2.3\""},
      {"ftp://host/x", "", "unsupported scheme \"ftp\""},
      {"host/file", "", "missing scheme in \"host/file\""},
      {"N1:://x", "", "missing scheme in \"N1:://x\""},
      {"N:", "", "missing scheme in \"N:\""},
  };
  for (auto& c : bad) {
    auto r = normalizeDeviceSpec(c.spec, c.prefix);
    ASSERT_FALSE(r.ok()) << c.spec;
    EXPECT_EQ(r.error().Message(), c.err);
  }
  EXPECT_FALSE(normalizeDeviceSpec("http://ho st/", "").ok()) << "not a URL";
}

TEST(NetSpec, PortsAreNumbersInTheRangeOrServiceNames) {
  for (const char* port : {"65536", "70000", "0", "00", "-1", "+23", "23x", "1x11", "-telnet", "x_11", "x.11", "x11 ",
                           "", "99999999999999999999"}) {
    const std::string spec = std::string("N1:tcp://127.0.0.1:") + port + "/";
    auto r = normalizeDeviceSpec(spec, "");
    ASSERT_FALSE(r.ok()) << spec;
    EXPECT_EQ(r.error().Message(), "tcp spec has an invalid port in \"" + spec + "\"");
  }
  // Names go to the resolver, which knows the service or fails the open.
  for (const char* port : {"1", "65535", "0023", "telnet", "x11", "x11-1", "HTTP-alt", "no-such-service"}) {
    auto r = normalizeDeviceSpec(std::string("tcp://[::1]:") + port, "");
    ASSERT_TRUE(r.ok()) << port << ": " << r.error().Message();
    EXPECT_EQ(r->target, std::string("[::1]:") + port);
  }
  for (const char* url :
       {"http://127.0.0.1:0/", "http://h:00/", "http://127.0.0.1:65536/", "https://h:99999", "http://h:x/"}) {
    EXPECT_FALSE(normalizeDeviceSpec(url, "").ok()) << url;
  }
  EXPECT_EQ(normalizeDeviceSpec("http://h:0/x", "").error().Message(), "parse \"http://h:0/x\": invalid port 0");
  for (const char* url : {"http://127.0.0.1:65535/", "http://h:/", "http://h:010/"}) {
    EXPECT_TRUE(normalizeDeviceSpec(url, "").ok()) << url;
  }
}

TEST(NetSpec, TrimAndTranslateAndHeaderNames) {
  const Bytes arg = B({' ', 'a', 'b', ' ', '\r', 'c', 0});
  EXPECT_EQ(trimDeviceSpec(arg), "ab");
  auto eol = [](const std::string& in, uint8_t mode) {
    Bytes out = applyEOLTranslation(Bytes(in.begin(), in.end()), mode);
    return std::string(out.begin(), out.end());
  };
  EXPECT_EQ(eol("a\r\nb\n", 1), "a\rb\r");
  EXPECT_EQ(eol("a\r\nb\nc\r", 2), "a\nb\nc\r");
  EXPECT_EQ(eol("a\rb", 3), "a\r\nb");
  EXPECT_EQ(eol("a\r\nb\nc\rd", 3), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(eol("a\r\nb", 0), "a\r\nb");
  EXPECT_EQ(eol("a\r\nb", 4), "a\r\nb");
  EXPECT_EQ(canonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(canonicalHeaderKey("bad name"), "bad name");
}

struct CurlLogin {
  std::string user, password;  // as the URL writes them; empty when absent
};

// The login libcurl reads in url when a transfer parses it; nullopt when it
// does not parse url at all.
std::optional<CurlLogin> curlLogin(const std::string& url) {
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl_url(), curl_url_cleanup);
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  CurlLogin out;
  for (auto [part, to] : {std::pair{CURLUPART_USER, &out.user}, std::pair{CURLUPART_PASSWORD, &out.password}}) {
    char* p = nullptr;
    if (curl_url_get(u.get(), part, &p, 0) == CURLUE_OK) *to = p;
    curl_free(p);
  }
  return out;
}

// What libcurl reads as url's password, as curlLogin.
std::optional<std::string> curlPassword(const std::string& url) {
  auto login = curlLogin(url);
  if (!login) return std::nullopt;
  return login->password;
}

TEST(NetSpec, AURLHidesThePasswordLibcurlReadsInItAsWritten) {
  const std::pair<std::string, std::string> cases[] = {
      // One to three slashes, and none: the scheme is then guessed and the leading word is the login's name.
      {"http:/alice:secret@h:8080/a", "http:/alice:***@h:8080/a"},
      {"http://alice:secret@h:8080/a", "http://alice:***@h:8080/a"},
      {"http:///alice:secret@127.0.0.1:8080/p", "http:///alice:***@127.0.0.1:8080/p"},
      {"https:///alice:secret@h/", "https:///alice:***@h/"},
      {"HTTP:///Alice:SeCreT@h/", "HTTP:///Alice:***@h/"},
      {"http:alice:secret@h/x", "http:***@h/x"},
      {"alice:secret@h/x", "alice:***@h/x"},
      // The password ends at the login's first '@'; a '#', '/' or '?' ends the login before it.
      {"http://bob:p%40s@h/", "http://bob:***@h/"},
      {"http://bob:p@s#s@host/x", "http://bob:***@s#s@host/x"},
      {"http://bob:p@s/s@host/x", "http://bob:***@s/s@host/x"},
      {"http://user:secret@h:1/p?q=a@b", "http://user:***@h:1/p?q=a@b"},
      {"http://a:b:c@h/", "http://a:***@h/"},
      {"http://a;x:b;c@h/", "http://a;x:***@h/"},
      {"http://:pw@h/", "http://:***@h/"},
      {"http://a:b@[::1]:80/x", "http://a:***@[::1]:80/x"},
      // No password for libcurl: as written, whatever '@' follows.
      {"http://alice:@h/", "http://alice:@h/"},
      {"http://user@h/", "http://user@h/"},
      {"http://bob:12/34@host/", "http://bob:12/34@host/"},
      {"http://bob:12?34@host/", "http://bob:12?34@host/"},
      {"http://h:80#a@b", "http://h:80#a@b"},
      {"http://127.0.0.1:/@x", "http://127.0.0.1:/@x"},
      {"http://h:/p@w@host/", "http://h:/p@w@host/"},
      {"http://localhost:8080/@alice", "http://localhost:8080/@alice"},
      {"https://example.org:443/users/@me?x=1", "https://example.org:443/users/@me?x=1"},
      {"http://h:8080/p?mail=a@b.c", "http://h:8080/p?mail=a@b.c"},
      {"http://[::1]:80/a@b", "http://[::1]:80/a@b"},
      {"http://h/x:y@z", "http://h/x:y@z"},
  };
  for (const auto& [url, shown] : cases) {
    EXPECT_EQ(redactURL(url), shown) << url;
    // The row itself is libcurl's reading: exactly the password it reads is hidden, as the URL writes it.
    const auto pw = curlPassword(url);
    ASSERT_TRUE(pw) << url << ": libcurl parses every row";
    if (pw->empty()) {
      EXPECT_EQ(shown, url);
      continue;
    }
    const size_t k = shown.find("***");
    ASSERT_NE(k, std::string::npos) << url;
    EXPECT_EQ(shown.substr(0, k) + *pw + shown.substr(k + 3), url) << url;
  }
  // A URL libcurl does not parse is read by no client: wherever a login could stand is hidden.
  const std::pair<std::string, std::string> refused[] = {
      {"http://h:80x/@who", "http://h:***@who"},
      {"http://:80/p@host/", "http://:***@host/"},
      {"http://h st:80/p@host/", "http://h st:***@host/"},
      {"http:////alice:secret@h/", "http:////alice:***@h/"},
  };
  for (const auto& [url, shown] : refused) {
    EXPECT_FALSE(curlPassword(url)) << url;
    EXPECT_EQ(redactURL(url), shown) << url;
  }
  // libcurl's error lines hide it too.
  EXPECT_EQ(redactURLIn("Get \"x\": bad alice:secret@h", "http:///alice:secret@h/"), "Get \"x\": bad alice:***@h");
  EXPECT_EQ(redactURLIn("no host p@s", "http://bob:12/34@host/"), "no host p@s");
}

TEST(NetSpec, ATCPTargetHidesFromItsFirstColonToItsLastAt) {
  const std::pair<std::string, std::string> cases[] = {
      {"bob:12/secret@127.0.0.1:9", "bob:***@127.0.0.1:9"},
      {"bob:12?secret@127.0.0.1:9", "bob:***@127.0.0.1:9"},
      {"bob:12#secret@127.0.0.1:9", "bob:***@127.0.0.1:9"},
      {"bob:1234@h:80", "bob:***@h:80"},
      {"bob:pw@h:80", "bob:***@h:80"},
      {"bob:p/w@127.0.0.1:80", "bob:***@127.0.0.1:80"},
      {"bob:p@s/w@h:1", "bob:***@h:1"},
      {"h:80/x@y", "h:***@y"},
      {"tok@h:80", "tok@h:80"},
      {"127.0.0.1:80", "127.0.0.1:80"},
  };
  for (const auto& [target, shown] : cases) EXPECT_EQ(redactTCPTarget(target), shown) << target;
  for (const std::string pw : {"p/w", "12/w"}) {
    const std::string target = "bob:" + pw + "@h:1";
    EXPECT_EQ(redactTCPTargetIn("dial tcp " + target + ": lookup bob:" + pw + "@h: no such host", target),
              "dial tcp bob:***@h:1: lookup bob:***@h: no such host");
  }
  EXPECT_EQ(redactTCPTargetIn("dial tcp h:1: refused", "h:1"), "dial tcp h:1: refused");
}

// ---- the commands, on a server of their own ----

struct Net {
  TempDir dir;
  std::shared_ptr<testing::QueueReader> in = std::make_shared<testing::QueueReader>();
  std::shared_ptr<testing::Sink> sink = std::make_shared<testing::Sink>();
  std::mutex logMu;
  std::vector<std::string> logs;
  std::shared_ptr<Server> s;

  explicit Net(std::shared_ptr<const HTTPClient> http = nullptr) {
    Options o;
    o.StateDir = dir.path;
    o.DefaultTNFSHost = "127.0.0.1";
    o.ProbeAddress = "127.0.0.1";
    o.HTTP = std::move(http);
    o.Logger = [this](std::string_view fmt, std::span<const core::Arg> args) {
      std::lock_guard<std::mutex> l(logMu);
      logs.push_back(core::FormatArgs(fmt, args));
    };
    s = NewServer(in, sink, o);
  }
  // Runs one command; the bytes it wrote at once.
  Bytes cmd(uint8_t c, int aux1 = 0, int aux2 = 0, const Bytes& args = {}, uint8_t unit = 1) {
    in->push(args);
    sink->all.clear();
    EXPECT_FALSE(s->handleNetPacket(unit, c, static_cast<uint8_t>(aux1), static_cast<uint8_t>(aux2)));
    return sink->all;
  }
  static Bytes text(std::string_view t) {
    Bytes b(256, 0);
    std::copy_n(t.begin(), std::min<size_t>(t.size(), 256), b.begin());
    return b;
  }
  uint8_t open(const std::string& spec, int aux1 = 12, int aux2 = 0, uint8_t unit = 1) {
    cmd(0x4F, aux1, aux2, text(spec), unit);
    return status(unit);
  }
  uint8_t status(uint8_t unit = 1) { return cmd(0x02, 0, 0, {}, unit).at(0); }
  Bytes resp(uint8_t unit = 1) { return cmd(0x01, 0, 0, {}, unit); }
  // 0x52 of up to n bytes: the bytes and the status.
  std::pair<std::string, uint8_t> read(size_t n, uint8_t unit = 1) {
    cmd(0x52, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF), {}, unit);
    uint8_t st = status(unit);
    Bytes b = resp(unit);
    return {std::string(b.begin(), b.end()), st};
  }
  std::string readAll(uint8_t unit = 1) {
    std::string all;
    for (;;) {
      auto [chunk, st] = read(65535, unit);
      if (st != ndevStatusSuccess) break;
      all += chunk;
    }
    return all;
  }
  Bytes netStatus(uint8_t unit = 1) {
    cmd(0x53, 0, 0, {}, unit);
    return resp(unit);
  }
  uint8_t write(const std::string& data, uint8_t unit = 1) {
    cmd(0x57, static_cast<int>(data.size() >> 8), static_cast<int>(data.size() & 0xFF), Bytes(data.begin(), data.end()),
        unit);
    return status(unit);
  }
  std::shared_ptr<netUnit> u(uint8_t unit = 1) {
    return s->netUnitAt(unit, [] { return std::shared_ptr<netUnit>(); });
  }
  bool logged(const std::string& line) {
    std::lock_guard<std::mutex> l(logMu);
    return std::find(logs.begin(), logs.end(), line) != logs.end();
  }
  std::string allLogs() {
    std::lock_guard<std::mutex> l(logMu);
    std::string out;
    for (auto& x : logs) out += x + "\n";
    return out;
  }
};

TEST(NetUnits, ImmediateAnswersAndLastResponse) {
  Net n;
  EXPECT_EQ(n.cmd(0x00), B({0x01}));
  EXPECT_EQ(n.status(), ndevStatusSuccess);
  EXPECT_EQ(n.resp(), Bytes{});
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 128})) << "a unit opened on nothing";
  EXPECT_EQ(n.cmd(0x01, 0, 10), B({0, 0, 0, 128, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(n.cmd(0x01, 0, 2), B({0, 0}));
  EXPECT_EQ(n.cmd(0x01, 0, 0), B({0, 0, 0, 128}));
  EXPECT_EQ(n.resp(0), B({0, 0, 0, 128})) << "unit 0 is unit 1";

  n.cmd(0x2C, 0, 0, Net::text(" http://h/dir/ \r\nrest"));
  n.cmd(0x30);
  Bytes want = Net::text("http://h/dir/");
  EXPECT_EQ(n.resp(), want);
  EXPECT_EQ(n.resp(2), Bytes{}) << "unit 2 is a unit of its own";

  for (uint8_t unit : {1, 2}) {
    EXPECT_EQ(n.read(0, unit).second, ndevStatusGeneralErr) << "L = 0";
    EXPECT_EQ(n.read(10, unit).second, ndevStatusNotConnected);
    EXPECT_EQ(n.write("x", unit), ndevStatusNotConnected);
  }
  n.cmd(0x99, 1, 2);
  EXPECT_TRUE(n.logged("NET[1] unhandled cmd 0x99 (aux=01 02)"));
  EXPECT_EQ(n.status(), ndevStatusGeneralErr);
  n.cmd(0x43, 0, 0, {}, 0);
  EXPECT_TRUE(n.logged("NET[0] CLOSE")) << "logs name the unit as received";
  EXPECT_EQ(n.status(), ndevStatusSuccess);
  EXPECT_EQ(n.resp(), Bytes{});
  n.cmd(0x30);
  EXPECT_EQ(n.resp(), want) << "the prefix outlives a close";
}

TEST(NetUnits, InvalidDeviceNames) {
  Net n;
  const std::pair<const char*, const char*> cases[] = {
      {"tcp://10.1.2.3", "NET[1] OPEN invalid spec \"tcp://10.1.2.3\": tcp spec missing :port in \"tcp://10.1.2.3\""},
      {"ftp://x/y", "NET[1] OPEN invalid spec \"ftp://x/y\": unsupported scheme \"ftp\""},
      {"N1:nothing", "NET[1] OPEN invalid spec \"N1:nothing\": missing scheme in \"N1:nothing\""},
  };
  for (auto& [spec, line] : cases) {
    EXPECT_EQ(n.open(spec), ndevStatusInvalidSpec) << spec;
    EXPECT_TRUE(n.logged(line)) << n.allLogs();
    EXPECT_EQ(n.read(1).second, ndevStatusNotConnected) << "left closed";
  }
}

// A refused spec reaches no client: wherever a login could stand is hidden,
// in the text given and in each piece of it the error repeats, in any case.
TEST(NetUnits, ARefusedSpecHidesWhereverALoginCouldStand) {
  Net n;
  const std::pair<const char*, const char*> cases[] = {
      {"N:http:/alice:secret@host:8080/a?r=http://z",
       R"("N:http:/alice:***@host:8080/a?r=http://z": unsupported scheme "http:/alice:***@host:8080/a?r=http")"},
      {"N:HTTP:/Alice:SeCreT@host/a?r=http://z",
       R"("N:HTTP:/Alice:***@host/a?r=http://z": unsupported scheme "http:/alice:***@host/a?r=http")"},
      {"N:http:alice:secret@host/a?r=http://z",
       R"("N:http:***@host/a?r=http://z": unsupported scheme "http:***@host/a?r=http")"},
      {"ftp://u:secret@h/x", R"("ftp://u:***@h/x": unsupported scheme "ftp")"},
      {"http:////alice:secret@host/",
       R"("http:////alice:***@host/": parse "http:////alice:***@host/": )"
       "Unsupported number of slashes following scheme"},
      {"N1:http://Bob:Pa/secret@127.0.0.1:81/x",
       R"("N1:http://Bob:***@127.0.0.1:81/x": parse "http://bob:***@127.0.0.1:81/x": )"
       "Port number was not a decimal number between 0 and 65535"},
      {"http://alice:secret@h:0/", R"("http://alice:***@h:0/": parse "http://alice:***@h:0/": invalid port 0)"},
      {"N:alice:secret@host/x", R"("N:alice:***@host/x": missing scheme in "N:alice:***@host/x")"},
      {"://alice:secret@h", R"("://alice:***@h": missing scheme in "://alice:***@h")"},
      {"N:tcp://bob:secret@h/", R"("N:tcp://bob:***@h/": tcp spec has an invalid port in "N:tcp://bob:***@h/")"},
      {"tcp://bob@h", R"("tcp://bob@h": tcp spec missing :port in "tcp://bob@h")"},
      // No '@': as written.
      {"N:http:/alice:open/x?r=http://z",
       R"("N:http:/alice:open/x?r=http://z": unsupported scheme "http:/alice:open/x?r=http")"},
  };
  for (auto& [spec, line] : cases) {
    EXPECT_EQ(n.open(spec), ndevStatusInvalidSpec) << spec;
    EXPECT_TRUE(n.logged(std::string("NET[1] OPEN invalid spec ") + line)) << n.allLogs();
  }
  std::string all = n.allLogs();
  for (char& c : all) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_THAT(all, ::testing::Not(HasSubstr("secret")));
}

// A refused spec is what libcurl would be given had it been taken: every
// password libcurl reads in it is hidden, the leading word read as the
// login's name when no slash follows its ':'.
TEST(NetUnits, ARefusedSpecHidesThePasswordLibcurlReadsInIt) {
  Net n;
  const char* given[] = {
      "alice:secret@127.0.0.1:8080/x?mail=a@b.c",
      "alice:secret@h:80",
      "alice:secret:more@h:8080/p",
      "alice:secret@[::1]:8080/x@y",
      "alice:secret@h:1#x@y",
      "bob:secret@h:80/p:q@r",
      ":secret@h:1/x",
      "http:alice:secret@host/a?r=http://z",
      "HTTPS:Alice:SeCreT@h:443/a@b",
      "tcp:alice:secret@h:23",
      "http:/alice:secret@host:8080/a?r=http://z",
      "alice:/bob:secret@h:1/",
      "ftp://u:secret@h:21/x",
  };
  const std::string lead = "NET[1] OPEN invalid spec \"N1:";
  for (const std::string text : given) {
    const auto login = curlLogin(text);
    ASSERT_TRUE(login && !login->password.empty()) << text << ": libcurl reads a password in every row";
    ASSERT_EQ(n.open("N1:" + text), ndevStatusInvalidSpec) << text;
    std::string line;
    {
      std::lock_guard<std::mutex> l(n.logMu);
      for (const std::string& x : n.logs) {
        if (x.starts_with(lead)) line = x;  // this row's is the last
      }
    }
    ASSERT_FALSE(line.empty()) << n.allLogs();
    const std::string shown = line.substr(lead.size(), line.find("\": ", lead.size()) - lead.size());
    // shown is text with one stretch hidden, and that stretch holds the password where libcurl reads it.
    const size_t k = shown.find("***");
    ASSERT_NE(k, std::string::npos) << line;
    const std::string head = shown.substr(0, k), tail = shown.substr(k + 3);
    ASSERT_TRUE(text.starts_with(head) && text.ends_with(tail) && head.size() + tail.size() <= text.size()) << line;
    const size_t found = text.find(login->user + ":" + login->password + "@");
    ASSERT_NE(found, std::string::npos) << text;
    const size_t at = found + login->user.size() + 1;
    EXPECT_LE(head.size(), at) << line;
    EXPECT_LE(at + login->password.size(), text.size() - tail.size()) << line;
    // Nor do the pieces of that text the error repeats.
    EXPECT_EQ(line.find(login->password), std::string::npos) << line;
  }
}

// A loopback TCP listener; its port goes to *port.
int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 4);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// A loopback TCP server that runs fn on the first connection it accepts;
// stopping turns true when the peer is being destroyed.
class TCPPeer {
 public:
  using Script = std::function<void(int fd, const std::atomic<bool>& stopping)>;
  explicit TCPPeer(Script fn) : fn_(std::move(fn)) {
    lfd_ = listenLoopback(&port);
    thread_ = std::thread([this] {
      int fd = accept(lfd_, nullptr, nullptr);
      if (fd >= 0) {
        fn_(fd, stopping_);
        close(fd);
      }
    });
  }
  ~TCPPeer() {
    stopping_ = true;
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  std::string spec() const { return "N1:tcp://127.0.0.1:" + std::to_string(port); }
  // Keeps the connection open and reads nothing.
  static void holdOpen(int, const std::atomic<bool>& stopping) {
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  int port = 0;

 private:
  Script fn_;
  std::atomic<bool> stopping_{false};
  int lfd_;
  std::thread thread_;
};

std::string recvN(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Polls 0x53 until the unit reports want.
void waitStatus(Net& n, const Bytes& want) {
  Bytes seen;
  core::testing::WaitFor([&] { return (seen = n.netStatus()) == want; }, std::chrono::seconds(10));
  EXPECT_EQ(seen, want);
}

TEST(NetTCP, EchoThenPeerClose) {
  std::atomic<bool> release{false};
  TCPPeer peer([&](int fd, const std::atomic<bool>& stopping) {
    std::string got = recvN(fd, 5);
    send(fd, got.data(), got.size(), MSG_NOSIGNAL);
    while (!release && !stopping) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    send(fd, "0123456789", 10, MSG_NOSIGNAL);
  });
  Net n;
  ASSERT_EQ(n.open(peer.spec()), ndevStatusSuccess);
  EXPECT_TRUE(n.logged("NET[1] OPEN TCP 127.0.0.1:" + std::to_string(peer.port)));
  EXPECT_EQ(n.write(""), ndevStatusSuccess);
  EXPECT_EQ(n.write("hello"), ndevStatusSuccess);
  waitStatus(n, B({0x00, 0x05, 0x01, 0x01}));
  EXPECT_EQ(n.read(100), std::make_pair(std::string("hello"), ndevStatusSuccess));
  release = true;
  // The peer sends ten bytes and closes: they stay readable after the close.
  waitStatus(n, B({0x00, 0x0A, 0x01, 0x01}));
  netUnit& u = *n.s->netUnits[1];
  EXPECT_TRUE(core::testing::WaitFor([&] {
    std::lock_guard<std::mutex> l(u.tcpMu);
    return u.tcpClosed;
  }, std::chrono::seconds(10))) << "the peer's close was never seen";
  EXPECT_EQ(n.netStatus(), B({0x00, 0x0A, 0x01, 0x01}));
  EXPECT_EQ(n.read(4), std::make_pair(std::string("0123"), ndevStatusSuccess));
  EXPECT_EQ(n.read(100), std::make_pair(std::string("456789"), ndevStatusSuccess));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(n.read(100), std::make_pair(std::string(), ndevStatusEOF));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << "at once, not after the wait";
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 136}));
  n.cmd(0x43);
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 128}));
}

TEST(NetTCP, ReadWaitsTwoSecondsForData) {
  TCPPeer peer(TCPPeer::holdOpen);
  Net n;
  ASSERT_EQ(n.open(peer.spec()), ndevStatusSuccess);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(n.read(10), std::make_pair(std::string(), ndevStatusSuccess));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1990));
}

TEST(NetTCP, DialFailureAnswers144) {
  int port;
  {
    TCPPeer gone([](int, const std::atomic<bool>&) {});
    port = gone.port;
    // Connect once so the peer's thread ends.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
  }
  Net n;
  const std::string target = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(n.open("tcp://" + target), ndevStatusGeneralErr);
  EXPECT_TRUE(n.logged("NET[1] TCP dial error " + target + ": dial tcp " + target + ": connect: connection refused"))
      << n.allLogs();
}

// A TCP target has no path: a '/', '?' or '#' behind digits ends no login.
TEST(NetTCP, ALoginInATargetIsHiddenInEveryLineThatShowsIt) {
  Net n;
  for (const char* cut : {"/", "?", "#"}) {
    // The second ':' ends the dial before any name is looked up.
    EXPECT_EQ(n.open(std::string("tcp://bob:12") + cut + "secret@127.0.0.1:9"), ndevStatusGeneralErr) << cut;
  }
  const std::string all = n.allLogs();
  EXPECT_EQ(std::count(n.logs.begin(), n.logs.end(), "NET[1] OPEN TCP bob:***@127.0.0.1:9"), 3) << all;
  EXPECT_THAT(all, HasSubstr("NET[1] TCP dial error bob:***@127.0.0.1:9: dial tcp bob:***@127.0.0.1:9: ")) << all;
  EXPECT_THAT(all, ::testing::Not(HasSubstr("secret")));
}

TEST(NetTCP, AServiceNameTheResolverDoesNotKnowFailsTheOpen) {
  Net n;
  EXPECT_EQ(n.open("tcp://127.0.0.1:no-such-service"), ndevStatusGeneralErr);
  EXPECT_TRUE(n.logged("NET[1] TCP dial error 127.0.0.1:no-such-service: dial tcp 127.0.0.1:no-such-service: "
                       "lookup 127.0.0.1: Servname not supported for ai_socktype"))
      << n.allLogs();
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 128})) << "left closed";
}

TEST(NetTCP, APortThatWouldWrapIsRefusedAndNothingConnects) {
  // A listener that is never accepted from: a finished dial would leave a connection waiting on it.
  int port = 0;
  const int lfd = listenLoopback(&port);
  const std::string spec = "N1:tcp://127.0.0.1:" + std::to_string(port + 65536);
  Net n;
  EXPECT_EQ(n.open(spec), ndevStatusInvalidSpec);
  EXPECT_TRUE(n.logged("NET[1] OPEN invalid spec \"" + spec + "\": tcp spec has an invalid port in \"" + spec + "\""))
      << n.allLogs();
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 128})) << "left closed";
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "a connection reached the port the number wraps to";
  close(lfd);
}

// A connection whose reader cannot start is no connection: the open fails,
// and a later open, with threads again, works.
TEST(NetTCPDeathTest, AnOpenWithoutAReaderThreadFails) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  // A process of its own, without the threads of the tests before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TCPPeer peer(TCPPeer::holdOpen);
        Net n;
        if (!core::testing::ThreadLimit::Impose()) _exit(3);
        if (n.open(peer.spec()) != ndevStatusGeneralErr) _exit(4);
        const std::string target = "127.0.0.1:" + std::to_string(peer.port);
        if (!n.logged("NET[1] TCP " + target +
                      ": cannot start the gloamer-tcp-reader task: Resource temporarily unavailable")) {
          _exit(5);
        }
        if (!core::testing::ThreadLimit::Lift()) _exit(6);
        if (n.open(peer.spec()) != ndevStatusSuccess) _exit(7);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(NetTCP, ReceiveBufferIsBoundedAndNothingIsLost) {
  const size_t total = 3 * tcpMaxBuffered + 12345;
  std::string data(total, '\0');
  for (size_t k = 0; k < total; ++k) data[k] = static_cast<char>(k * 31 + k / 7);
  TCPPeer peer([&](int fd, const std::atomic<bool>&) {
    for (size_t off = 0; off < total;) {
      ssize_t put = send(fd, data.data() + off, total - off, MSG_NOSIGNAL);
      if (put <= 0) return;
      off += static_cast<size_t>(put);
    }
  });
  Net n;
  ASSERT_EQ(n.open(peer.spec()), ndevStatusSuccess);
  netUnit& u = *n.s->netUnits[1];
  waitStatus(n, B({0xFF, 0xFF, 0x01, 0x01}));
  size_t held = 0;
  core::testing::WaitFor([&] {
    std::lock_guard<std::mutex> l(u.tcpMu);
    return (held = u.tcpBuf.size()) >= tcpMaxBuffered;
  }, std::chrono::seconds(10));
  EXPECT_EQ(held, tcpMaxBuffered) << "the reader waits for the guest";
  std::string got;
  while (got.size() < total) {
    auto [chunk, st] = n.read(65535);
    ASSERT_EQ(st, ndevStatusSuccess) << got.size();
    got += chunk;
  }
  EXPECT_TRUE(got == data) << "every byte, in order";
}

TEST(NetTCP, PeerThatStopsReadingEndsAWriteWith144) {
  TCPPeer peer(TCPPeer::holdOpen);
  Net n;
  ASSERT_EQ(n.open(peer.spec()), ndevStatusSuccess);
  const std::string chunk(65535, 'w');
  uint8_t st = ndevStatusSuccess;
  auto last = std::chrono::steady_clock::now();
  int writes = 0;
  while (st == ndevStatusSuccess && writes < 2000) {
    last = std::chrono::steady_clock::now();
    st = n.write(chunk);
    ++writes;
  }
  EXPECT_EQ(st, ndevStatusGeneralErr);
  EXPECT_GE(std::chrono::steady_clock::now() - last, tcpWriteTimeout - std::chrono::milliseconds(50));
}

// ---- HTTP against a recording server ----

struct HTTPRecord {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
};

// The requests the peer logged (one JSON object per line, flat enough to pick apart).
std::vector<HTTPRecord> httpRequests(const std::string& log) {
  std::vector<HTTPRecord> out;
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto doc = ParseJSON(line);
    if (!doc.ok()) continue;
    HTTPRecord r;
    r.method = QueryJSON(*doc, "method");
    r.path = QueryJSON(*doc, "path");
    r.body = QueryJSON(*doc, "body");
    const JSONValue top = doc->root();
    for (size_t k = 0; k < top.size(); ++k) {
      if (top.key(k) != "headers") continue;
      const JSONValue h = top.item(k);
      for (size_t j = 0; j < h.size(); ++j) r.headers[std::string(h.key(j))] = std::string(h.item(j).text());
    }
    out.push_back(r);
  }
  return out;
}

struct HTTPPeer {
  TempDir dir;
  std::unique_ptr<testing::Peer> peer;
  explicit HTTPPeer(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--log", dir / "requests.jsonl"});
    peer = std::make_unique<testing::Peer>("http_peer.py", flags);
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1", const char* scheme = "http") const {
    return std::string(scheme) + "://" + host + ":" + std::to_string(peer->Port()) + path;
  }
  std::vector<HTTPRecord> requests() const { return httpRequests(dir / "requests.jsonl"); }
};

TEST(NetHTTP, GetKeepsPathCaseAndSendsUserAgent) {
  HTTPPeer web;
  Net n;
  const std::string url = web.url("/Some/Path?X=Y");
  ASSERT_EQ(n.open("N1:HTTP://127.0.0.1:" + std::to_string(web.peer->Port()) + "/Some/Path?X=Y"), ndevStatusSuccess);
  EXPECT_TRUE(n.logged("NET[1] OPEN GET " + url + " (mode=0x0C trans=0x00)")) << n.allLogs();
  EXPECT_TRUE(web.requests().empty()) << "nothing sent before the first read";
  const std::string body = "ok /Some/Path?X=Y";
  EXPECT_EQ(n.netStatus(), B({0, static_cast<int>(body.size()), 1, 1}));
  EXPECT_EQ(n.read(3), std::make_pair(std::string("ok "), ndevStatusSuccess));
  EXPECT_EQ(n.read(100), std::make_pair(body.substr(3), ndevStatusSuccess));
  EXPECT_EQ(n.read(100), std::make_pair(std::string(), ndevStatusEOF));
  EXPECT_EQ(n.netStatus(), B({0, 0, 0, 136}));
  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u) << "fetched once";
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/Some/Path?X=Y");
  EXPECT_EQ(reqs[0].headers["User-Agent"], "FujiNet/gloamer-1.0");
  EXPECT_EQ(reqs[0].headers.count("Accept"), 0u);
  EXPECT_TRUE(n.logged("HTTP GET " + url));
  EXPECT_TRUE(n.logged("HTTP " + url + " -> 200 (" + std::to_string(body.size()) + " bytes)"));
}

TEST(NetHTTP, MethodsBodiesHeadersAndCredentials) {
  HTTPPeer web;
  Net n;
  // A form POST built from a body write.
  ASSERT_EQ(n.open(web.url("/form"), 13), ndevStatusSuccess);
  EXPECT_EQ(n.write("k=v"), ndevStatusSuccess);
  EXPECT_EQ(n.readAll(), "ok /form");
  // Channel mode 3 sets headers; a custom User-Agent wins.
  ASSERT_EQ(n.open(web.url("/hdr"), 12), ndevStatusSuccess);
  n.cmd(0x4D, 0, 3);
  EXPECT_EQ(n.write("Accept: text/plain\r\n"), ndevStatusSuccess);
  EXPECT_EQ(n.write("user-agent:  mine \r\n\0"), ndevStatusSuccess);
  EXPECT_EQ(n.write("no colon here"), ndevStatusSuccess);
  EXPECT_EQ(n.write(":x"), ndevStatusSuccess);
  n.cmd(0x4D, 0, 0);
  n.cmd(0xFD, 0, 0, Net::text("user"));
  n.cmd(0xFE, 0, 0, Net::text("pw"));
  EXPECT_EQ(n.readAll(), "ok /hdr");
  // PUT and DELETE from aux1; a second body write sends the request again.
  ASSERT_EQ(n.open(web.url("/put"), 8), ndevStatusSuccess);
  n.write("a");
  n.readAll();
  n.write("b");
  n.readAll();
  ASSERT_EQ(n.open(web.url("/del"), 5), ndevStatusSuccess);
  n.readAll();

  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, "k=v");
  EXPECT_EQ(reqs[0].headers["Content-Type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].headers.count("Authorization"), 0u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].headers["Accept"], "text/plain");
  EXPECT_EQ(reqs[1].headers["User-Agent"], "mine");
  EXPECT_EQ(reqs[1].headers["Authorization"], "Basic dXNlcjpwdw==");
  EXPECT_EQ(reqs[1].body, "");
  EXPECT_EQ(reqs[2].method, "PUT");
  EXPECT_EQ(reqs[2].body, "a");
  EXPECT_EQ(reqs[3].body, "ab");
  EXPECT_EQ(reqs[4].method, "DELETE");
  EXPECT_EQ(reqs[4].headers["Authorization"], "Basic dXNlcjpwdw==") << "credentials outlive an open";
}

TEST(NetHTTP, BadHeaderFailsTheRequest) {
  HTTPPeer web;
  Net n;
  ASSERT_EQ(n.open(web.url("/x")), ndevStatusSuccess);
  n.cmd(0x4D, 3, 0);
  n.write("X-Evil: a\r\nInjected: b");
  EXPECT_EQ(n.read(10).second, ndevStatusGeneralErr);
  EXPECT_TRUE(web.requests().empty());
}

TEST(NetHTTP, BodyIsCappedAndTranslated) {
  HTTPPeer web;
  Net n;
  ASSERT_EQ(n.open(web.url("/big")), ndevStatusSuccess);
  EXPECT_EQ(n.netStatus(), B({0xFF, 0xFF, 1, 1}));
  EXPECT_EQ(n.readAll().size(), httpMaxBody);
  EXPECT_TRUE(n.logged("HTTP " + web.url("/big") + " -> 200 (4194304 bytes)")) << n.allLogs();

  ASSERT_EQ(n.open(web.url("/text"), 12, 1), ndevStatusSuccess);
  EXPECT_EQ(n.readAll(), "a\rb\rc");
  ASSERT_EQ(n.open(web.url("/text"), 12, 3), ndevStatusSuccess);
  EXPECT_EQ(n.readAll(), "a\r\nb\r\nc");
  ASSERT_EQ(n.open(web.url("/text"), 12, 0), ndevStatusSuccess);
  n.cmd(0x54, 2);
  EXPECT_EQ(n.readAll(), "a\nb\nc");
}

TEST(NetHTTP, JSONQueries) {
  HTTPPeer web;
  Net n;
  ASSERT_EQ(n.open(web.url("/json")), ndevStatusSuccess);
  n.cmd(0x51, 0, 0, Net::text("a"));
  EXPECT_EQ(n.status(), ndevStatusGeneralErr) << "nothing parsed yet";
  n.cmd(0xFC, 1);
  n.cmd(0x50);
  ASSERT_EQ(n.status(), ndevStatusSuccess);
  struct {
    const char* query;
    std::string want;
  } cases[] = {{"/a/b/2/c/", "x\n"}, {"a/B/0", "1\n"}, {"a/B/5", ""}, {"a", ""}};
  for (auto& c : cases) {
    n.cmd(0x51, 0, 0, Net::text(c.query));
    EXPECT_EQ(n.status(), ndevStatusSuccess);
    EXPECT_EQ(n.netStatus(), B({0, static_cast<int>(c.want.size()), c.want.empty() ? 0 : 1, c.want.empty() ? 136 : 1}))
        << c.query;
    std::string got;
    for (auto r = n.read(1); r.second == ndevStatusSuccess; r = n.read(1)) got += r.first;
    EXPECT_EQ(got, c.want) << c.query;
  }
  EXPECT_TRUE(n.logged("NET[1] JSON query \"/a/b/2/c/\" -> \"x\"")) << n.allLogs();
  n.cmd(0xFB, 1, '\r');
  n.cmd(0x51, 0, 0, Net::text("a/B/1"));
  EXPECT_EQ(n.readAll(), "2\r");
  n.cmd(0xFC, 0, 0);
  EXPECT_EQ(n.readAll(), std::string(R"({"a":{"B":[1,2,{"c":"x"}]}})")) << "parser off: the body itself";
  EXPECT_EQ(web.requests().size(), 1u);

  ASSERT_EQ(n.open(web.url("/text")), ndevStatusSuccess);
  n.cmd(0xFC, 1);
  n.cmd(0x50);
  EXPECT_EQ(n.status(), ndevStatusGeneralErr);
  EXPECT_THAT(n.allLogs(), HasSubstr("NET[1] JSON parse error: "));
  ASSERT_EQ(n.open(web.url("/x")), ndevStatusSuccess);
  n.cmd(0x43);
  n.cmd(0x50);
  EXPECT_EQ(n.status(), ndevStatusGeneralErr) << "not an HTTP unit";
}

TEST(NetHTTP, PostBodyIsCapped) {
  HTTPPeer web;
  Net n;
  ASSERT_EQ(n.open(web.url("/form"), 13), ndevStatusSuccess);
  const std::string chunk(65535, 'p');
  size_t sent = 0;
  while (sent + chunk.size() <= httpMaxPostBody) {
    ASSERT_EQ(n.write(chunk), ndevStatusSuccess) << sent;
    sent += chunk.size();
  }
  const std::string line = core::Format("NET[1] POST body past %d bytes: write refused", httpMaxPostBody);
  EXPECT_FALSE(n.logged(line)) << "up to the cap every write is taken";
  EXPECT_EQ(n.write(chunk), ndevStatusGeneralErr) << "the write that passes the cap";
  EXPECT_EQ(n.write("more"), ndevStatusGeneralErr) << "and every one after it";
  EXPECT_EQ(n.write(""), ndevStatusSuccess) << "an empty write passes nothing";
  EXPECT_EQ(n.u()->httpPostBody.size(), httpMaxPostBody) << "what fits is kept, nothing past it";
  EXPECT_EQ(std::count(n.logs.begin(), n.logs.end(), line), 1) << n.allLogs();
  EXPECT_EQ(n.readAll(), "ok /form");
  auto reqs = web.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body.size(), httpMaxPostBody);

  ASSERT_EQ(n.open(web.url("/form"), 13), ndevStatusSuccess);
  EXPECT_EQ(n.write("k=v"), ndevStatusSuccess) << "a new request has a body of its own";
  EXPECT_EQ(n.readAll(), "ok /form");
  EXPECT_EQ(web.requests().back().body, "k=v");
}

TEST(NetHTTP, ParsedDocumentsShareOnePool) {
  HTTPPeer web;
  Net n;
  size_t cost = 0, peak = 0;
  ASSERT_TRUE(ParseJSON(R"({"a":{"B":[1,2,{"c":"x"}]}})", SIZE_MAX, &cost, &peak).ok());
  // Room for one document of /json and a parse of all but one byte of another.
  n.s->jsonDocs = std::make_shared<jsonPool>(cost + peak - 1);
  auto parse = [&](uint8_t unit) {
    EXPECT_EQ(n.open(web.url("/json"), 12, 0, unit), ndevStatusSuccess);
    n.cmd(0xFC, 1, 0, {}, unit);
    n.cmd(0x50, 0, 0, {}, unit);
    return n.status(unit);
  };
  auto query = [&](uint8_t unit) {
    n.cmd(0x51, 0, 0, Net::text("a/B/2/c"), unit);
    return n.readAll(unit);
  };
  ASSERT_EQ(parse(1), ndevStatusSuccess);
  EXPECT_EQ(n.s->jsonDocs->held(), cost);
  EXPECT_EQ(parse(2), ndevStatusGeneralErr) << "past what all units may hold";
  EXPECT_TRUE(n.logged(core::Format("NET[2] JSON parse error: JSON document needs more than %d bytes of memory",
                                    peak - 1)))
      << n.allLogs();
  EXPECT_EQ(query(1), "x\n") << "the other unit keeps its document";
  n.cmd(0x50, 0, 0, {}, 1);
  EXPECT_EQ(n.status(1), ndevStatusGeneralErr) << "a new parse does not fit beside the old one";
  EXPECT_EQ(query(1), "x\n") << "and the old one stays";

  n.cmd(0x43, 0, 0, {}, 1);
  EXPECT_EQ(n.s->jsonDocs->held(), 0u) << "a close gives the memory back";
  ASSERT_EQ(parse(2), ndevStatusSuccess);
  EXPECT_EQ(query(2), "x\n");
  n.cmd(0xFC, 1, 0, {}, 2);
  EXPECT_EQ(n.s->jsonDocs->held(), 0u) << "so does a parser mode change";
  ASSERT_EQ(parse(2), ndevStatusSuccess);
  ASSERT_EQ(n.open(web.url("/json"), 12, 0, 2), ndevStatusSuccess);
  EXPECT_EQ(n.s->jsonDocs->held(), 0u) << "and an open";
}

TEST(NetHTTP, RedirectsStayOnHTTPAndCredentialsOnTheirHost) {
  HTTPPeer web, other({"--host", "127.0.0.2"});
  Net n;
  ASSERT_EQ(n.open(web.url("/redirect?to=file:///etc/passwd")), ndevStatusSuccess);
  EXPECT_EQ(n.read(100), std::make_pair(std::string(), ndevStatusGeneralErr));
  EXPECT_THAT(n.allLogs(), HasSubstr("HTTP error on " + web.url("/redirect?to=file:///etc/passwd") + ": "));

  n.cmd(0xFD, 0, 0, Net::text("user"));
  n.cmd(0xFE, 0, 0, Net::text("pw"));
  ASSERT_EQ(n.open(web.url("/redirect?to=" + other.url("/landed", "127.0.0.2"))), ndevStatusSuccess);
  EXPECT_EQ(n.readAll(), "ok /landed");
  ASSERT_EQ(web.requests().size(), 2u);
  EXPECT_EQ(web.requests()[1].headers["Authorization"], "Basic dXNlcjpwdw==");
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0].headers.count("Authorization"), 0u) << "not sent to another host";
}

TEST(NetHTTP, PasswordsInURLsAreNotLogged) {
  HTTPPeer web;
  Net n;
  const std::string port = std::to_string(web.peer->Port());
  // libcurl takes the login after two slashes or three.
  for (const std::string slashes : {"//", "///"}) {
    const std::string shown = "http:" + slashes + "user:***@127.0.0.1:" + port + "/p";
    ASSERT_EQ(n.open("http:" + slashes + "user:secret@127.0.0.1:" + port + "/p"), ndevStatusSuccess);
    EXPECT_EQ(n.readAll(), "ok /p");
    EXPECT_TRUE(n.logged("NET[1] OPEN GET " + shown + " (mode=0x0C trans=0x00)")) << n.allLogs();
    EXPECT_TRUE(n.logged("HTTP GET " + shown));
    EXPECT_TRUE(n.logged("HTTP " + shown + " -> 200 (5 bytes)"));
    EXPECT_EQ(web.requests().back().headers["Authorization"], "Basic dXNlcjpzZWNyZXQ=") << slashes;
  }
  // An empty port, no login: libcurl reads the default port and the path "/@x".
  ASSERT_EQ(n.open("http://127.0.0.1:/@x", 12, 0, 2), ndevStatusSuccess);
  EXPECT_TRUE(n.logged("NET[2] OPEN GET http://127.0.0.1:/@x (mode=0x0C trans=0x00)")) << n.allLogs();
  EXPECT_THAT(n.allLogs(), ::testing::Not(HasSubstr("secret")));
}

TEST(NetHTTP, HTTPSTrustsOnlyTheGivenCA) {
  TempDir tls;
  HTTPPeer web({"--tls-dir", tls.path});
  auto trusting = std::make_shared<HTTPClient>();
  trusting->CAFile = tls / "ca.pem";
  Net yes(trusting), no;
  const std::string url = web.url("/secure", "127.0.0.1", "https");
  ASSERT_EQ(yes.open(url), ndevStatusSuccess);
  EXPECT_EQ(yes.readAll(), "ok /secure");
  ASSERT_EQ(no.open(url), ndevStatusSuccess);
  EXPECT_EQ(no.read(100).second, ndevStatusGeneralErr);
  EXPECT_THAT(no.allLogs(), HasSubstr("HTTP error on " + url + ": "));
  EXPECT_EQ(web.requests().size(), 1u);
  // libcurl's error line hides a login's password too.
  const std::string port = std::to_string(web.peer->Port());
  ASSERT_EQ(no.open("https:///user:secret@127.0.0.1:" + port + "/secure"), ndevStatusSuccess);
  EXPECT_EQ(no.read(100).second, ndevStatusGeneralErr);
  const std::string shown = "https:///user:***@127.0.0.1:" + port + "/secure";
  EXPECT_THAT(no.allLogs(), HasSubstr("HTTP error on " + shown + ": Get \"" + shown + "\": "));
  EXPECT_THAT(no.allLogs(), ::testing::Not(HasSubstr("secret")));
}

// clear() keeps a buffer's capacity: a reset must give the storage itself back.
TEST(NetHTTP, ResetsGiveBackWhatAUnitHeld) {
  HTTPPeer web;
  // What the unit's buffers hold: bodies, received TCP bytes, the query result.
  auto held = [](netUnit& u) {
    std::lock_guard<std::mutex> l(u.tcpMu);
    return u.httpBody.capacity() + u.httpPostBody.capacity() + u.jsonBuf.capacity() + u.tcpBuf.capacity();
  };
  const std::pair<const char*, std::function<void(Net&, uint8_t)>> resets[] = {
      {"close", [](Net& n, uint8_t unit) { n.cmd(0x43, 0, 0, {}, unit); }},
      {"an open that fails", [](Net& n, uint8_t unit) { n.open("ftp://x/", 12, 0, unit); }},
      {"Close", [](Net& n, uint8_t) { n.s->Close(); }},
  };
  for (auto& [name, reset] : resets) {
    SCOPED_TRACE(name);
    TCPPeer peer([](int fd, const std::atomic<bool>& stopping) {
      send(fd, "0123456789", 10, MSG_NOSIGNAL);
      TCPPeer::holdOpen(fd, stopping);
    });
    Net n;
    // Unit 1 fetched a body, 2 holds a request body, 3 a query result, 4 received bytes.
    ASSERT_EQ(n.open(web.url("/big"), 12, 0, 1), ndevStatusSuccess);
    EXPECT_EQ(n.read(100, 1).second, ndevStatusSuccess);
    ASSERT_EQ(n.open(web.url("/form"), 13, 0, 2), ndevStatusSuccess);
    EXPECT_EQ(n.write(std::string(60000, 'p'), 2), ndevStatusSuccess);
    ASSERT_EQ(n.open(web.url("/json"), 12, 0, 3), ndevStatusSuccess);
    n.cmd(0xFC, 1, 0, {}, 3);
    n.cmd(0x50, 0, 0, {}, 3);
    n.cmd(0x51, 0, 0, Net::text("a/B/2/c"), 3);
    ASSERT_EQ(n.open(peer.spec(), 12, 0, 4), ndevStatusSuccess);
    EXPECT_TRUE(core::testing::WaitFor([&] { return n.netStatus(4) == B({0, 10, 1, 1}); }, std::chrono::seconds(10)));
    for (uint8_t unit = 1; unit <= 4; ++unit) EXPECT_GT(held(*n.u(unit)), 0u) << int(unit);

    for (uint8_t unit = 1; unit <= 4; ++unit) reset(n, unit);
    for (uint8_t unit = 1; unit <= 4; ++unit) EXPECT_EQ(held(*n.u(unit)), 0u) << int(unit);
    EXPECT_EQ(n.s->jsonDocs->held(), 0u);
  }

  Net n;
  ASSERT_EQ(n.open(web.url("/big")), ndevStatusSuccess);
  EXPECT_EQ(n.read(65535).first.size(), 65535u);
  n.cmd(0x43);
  EXPECT_EQ(n.u()->lastResp.capacity(), 0u) << "a close empties the last response too";
  // A new query and a parser change drop the result before them.
  ASSERT_EQ(n.open(web.url("/json")), ndevStatusSuccess);
  n.cmd(0xFC, 1);
  n.cmd(0x50);
  n.cmd(0x51, 0, 0, Net::text("a/B/2/c"));
  EXPECT_EQ(n.u()->jsonBuf.capacity(), 2u);
  n.cmd(0x51, 0, 0, Net::text("a"));
  EXPECT_EQ(n.u()->jsonBuf.capacity(), 0u) << "an empty result keeps nothing of the one before";
  n.cmd(0x51, 0, 0, Net::text("a/B/2/c"));
  n.cmd(0xFC, 1);
  EXPECT_EQ(n.u()->jsonBuf.capacity(), 0u) << "a parser change";
}

// ---- Close on another task while commands wait on the network ----

TEST(NetClose, CloseRacesRunningUnits) {
  HTTPPeer web;
  TCPPeer peer(TCPPeer::holdOpen);
  auto pipe = core::NewPipe();
  auto sink = std::make_shared<testing::Sink>();
  TempDir dir;
  Options o;
  o.StateDir = dir.path;
  o.DefaultTNFSHost = "127.0.0.1";
  o.ProbeAddress = "127.0.0.1";
  auto s = NewServer(pipe.reader, sink, o);
  std::thread serve([&] { (void)s->Serve(); });
  auto send = [&](const Bytes& b) { return pipe.writer->Write(b.data(), b.size()); };
  auto open = [&](uint8_t unit, const std::string& spec) {
    send(B({0xE3, unit, 0x4F, 12, 0}));
    send(Net::text(spec));
  };
  // Close on its own task while Serve waits in a command; the time Close took.
  auto closeDuring = [&](uint8_t unit) {
    send(B({0xE3, unit, 0x52, 0, 10}));
    auto start = std::chrono::steady_clock::now();
    std::thread closer([&] { s->Close(); });
    closer.join();
    return std::chrono::steady_clock::now() - start;
  };
  open(1, "tcp://127.0.0.1:" + std::to_string(peer.port));
  send(B({0xE3, 1, 0x57, 0, 1, 'x'}));
  EXPECT_LT(closeDuring(1), std::chrono::seconds(1)) << "the TCP read wait was woken";
  open(2, web.url("/slow"));
  EXPECT_LT(closeDuring(2), std::chrono::seconds(3)) << "the slow fetch was aborted";
  open(3, "tcp://127.0.0.1:" + std::to_string(peer.port));
  pipe.writer->Close();
  serve.join();
  EXPECT_EQ(s->netUnits[3]->lastErr, ndevStatusGeneralErr) << "a connection opened after Close is not kept";
  for (auto& [id, u] : s->netUnits) {
    EXPECT_EQ(u->kind, "") << int(id);
    EXPECT_FALSE(u->tcpReader.joinable());
  }
}

}  // namespace
}  // namespace gloamer
