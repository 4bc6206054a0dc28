/*
 * Tests the TNFS client against a Python peer on loopback whose flags make it drop, shorten, delay
 * or refuse replies. The fixture builds a small directory tree, start runs the peer over it, dial
 * connects, and the checks look both at what the client returns and at the requests the peer
 * logged. The peer appends to one log, so tests that go through several cases clear it between
 * them. Failures that need no peer use a closed port or a UDP socket that never answers.
 */
#include "gloamer/tnfs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "core/testing/wait.h"
#include "gloamer/test_peer.h"

namespace gloamer {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// One logged request; conn is the session ID it carried. A number missing from the line is -1.
struct Request {
  int seq, cmd, conn;
  bool tcp;
};

int field(const std::string& line, const std::string& key) {
  size_t at = line.find("\"" + key + "\": ");
  // Skips the key and the four characters around it, two quotes, a colon and a space, to reach the
  // number. atoi stops at whatever follows the digits.
  return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + key.size() + 4);
}

// The requests the peer took, in order.
std::vector<Request> requests(const fs::path& log) {
  std::vector<Request> out;
  // A log that can't be opened reads as no requests.
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) {
    out.push_back({field(line, "seq"), field(line, "cmd"), field(line, "conn"), line.find("\"tcp\": true") != line.npos});
  }
  return out;
}

size_t countCmd(const std::vector<Request>& rs, int cmd) {
  return static_cast<size_t>(std::count_if(rs.begin(), rs.end(), [&](const Request& r) { return r.cmd == cmd; }));
}

std::string bytesOf(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // k * 7 alone repeats every 256 bytes, so k / 256 shifts each sector by one: byte 0 is the seed
  // and byte 256 is the seed plus 1. A sector read from the wrong place then doesn't compare
  // equal.
  for (size_t k = 0; k < n; ++k) s[k] = static_cast<char>((k * 7 + seed + k / 256) & 0xFF);
  return s;
}

class TNFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tnfs-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "root" / "sub");
    // The sizes matter to the tests: 896 is three sectors and a half, 300 is one sector and 44
    // bytes.
    put("root/A.dsk", bytesOf(896, 1));
    put("root/b.dsk", bytesOf(300, 2));
    put("root/readme.txt", "hello");
    put("root/.hidden", "x");
    put("root/sub/inner.dsk", bytesOf(256, 3));
  }
  void TearDown() override {
    // Waits for the peer to exit before its tree and log are removed.
    peer_.reset();
    fs::remove_all(dir_);
  }

  void put(const std::string& rel, const std::string& data) { std::ofstream(dir_ / rel, std::ios::binary) << data; }
  std::string read(const std::string& rel) {
    std::ifstream in(dir_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Starts the peer with extra flags; returns its port.
  int start(std::vector<std::string> flags = {}) {
    flags.insert(flags.begin(), {"--root", (dir_ / "root").string(), "--log", log().string()});
    // A peer from an earlier start is stopped only after the new one is up, when the pointer is
    // replaced.
    peer_ = std::make_unique<testing::Peer>("tnfs_peer.py", flags);
    return peer_->Port();
  }
  fs::path log() const { return dir_ / "requests.jsonl"; }
  // The peer appends, so it goes on writing at the new end.
  void clearLog() { std::ofstream(log(), std::ios::trunc); }

  // Records the failure but can't stop the test, so callers assert on the pointer before using it.
  std::shared_ptr<TNFSClient> dial(const std::string& spec) {
    auto c = DialTNFS(spec);
    EXPECT_TRUE(c.ok()) << c.error().Message();
    return c.ok() ? *c : nullptr;
  }

  fs::path dir_;
  std::unique_ptr<testing::Peer> peer_;
};

std::string sectorText(const Sector& s) { return std::string(s.begin(), s.end()); }

// A local port with nothing on it (TCP or UDP).
int closedPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 has the kernel choose a free port. It is read back with getsockname and given up again
  // by the close.
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// The cases with ".." show that a path can't climb above the root.
TEST(TNFSPathTest, Clean) {
  struct {
    const char *in, *want;
  } cases[] = {{"", "/"}, {"  ", "/"}, {" games/x.dsk ", "/games/x.dsk"}, {"/a//b/./c/", "/a/b/c"},
               {"..", "/"}, {"a/../../b", "/b"}, {"/", "/"}};
  for (auto& c : cases) EXPECT_EQ(cleanTNFSPath(c.in), c.want) << c.in;
}

// Each spec must yield exactly a mount and an unmount on the expected transport. A UDP attempt
// after a successful TCP dial would show up as extra requests.
TEST_F(TNFSTest, HostNameChoosesTransportAndPort) {
  const int port = start();
  struct {
    std::string spec;
    bool tcp;
  } cases[] = {
      {"tnfs://127.0.0.1:" + std::to_string(port) + "/games", true},
      {"  TNFS://127.0.0.1:" + std::to_string(port), true},
      {"_udp.127.0.0.1:" + std::to_string(port), false},
      {"_tcp.127.0.0.1:" + std::to_string(port) + "/x", true},
  };
  for (auto& c : cases) {
    clearLog();
    auto client = dial(c.spec);
    ASSERT_TRUE(client) << c.spec;
    EXPECT_EQ(client->isTCP, c.tcp) << c.spec;
    EXPECT_TRUE(client->Close().ok());
    auto rs = requests(log());
    ASSERT_EQ(rs.size(), 2u) << c.spec;
    EXPECT_EQ(rs[0].cmd, tnfsCmdMount);
    // The client has no session ID until the mount is answered.
    EXPECT_EQ(rs[0].conn, 0);
    EXPECT_EQ(rs[1].cmd, tnfsCmdUmount);
    EXPECT_EQ(rs[1].conn, 0x1234) << "the connection ID from the mount";
    EXPECT_EQ(rs[1].tcp, c.tcp);
  }
}

TEST_F(TNFSTest, DialFailures) {
  const int closed = closedPort();
  const std::string p = std::to_string(closed);
  auto both = DialTNFS("tnfs://127.0.0.1:" + p);
  ASSERT_FALSE(both.ok());
  // MatchesRegex has to match the whole message, so the operating system's part of the UDP error
  // is left open.
  EXPECT_THAT(both.error().Message(),
              MatchesRegex("tnfs tcp \\(tnfs tcp dial \"127.0.0.1:" + p +
                           "\": dial tcp 127.0.0.1:" + p + ": connect: connection refused\\) and udp \\(.*refused\\) failed"));

  // No port in the spec, so the default one is dialled. Relies on nothing listening there on the
  // test machine.
  auto tcpOnly = DialTNFS("_tcp.127.0.0.1");
  ASSERT_FALSE(tcpOnly.ok());
  EXPECT_THAT(tcpOnly.error().Message(), ::testing::StartsWith("tnfs tcp dial \"127.0.0.1:16384\""));

  // The .invalid domain is reserved and never resolves, so this fails in the lookup and not in the
  // dial.
  auto badName = DialTNFS("_udp.no-such-host.invalid:5");
  ASSERT_FALSE(badName.ok());
  EXPECT_THAT(badName.error().Message(), ::testing::StartsWith("tnfs resolve \"no-such-host.invalid:5\": "));

  // The peer answers the mount with a wrong sequence number. Over TCP that is an error at once,
  // where UDP would skip the reply and wait on. A new client counts from 0, hence the wanted
  // seq=0.
  const int port = start({"--wrong-seq-cmd", "0"});
  auto mismatch = DialTNFS("_tcp.127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().Message(), "tnfs tcp mismatch: got seq=1 cmd=0x00, want seq=0 cmd=0x00");
}

TEST_F(TNFSTest, PortsOutsideTheRangeAreRefusedBeforeAnyDial) {
  const int port = start();
  // Cut to 16 bits this is the peer's own port again: 40000 becomes 105536, which wraps to 40000.
  // A dial that skipped the check would reach the peer and appear in its log.
  const std::string wrapped = std::to_string(port + 65536);
  const std::pair<std::string, std::string> cases[] = {
      {"tnfs://127.0.0.1:" + wrapped + "/games", "127.0.0.1:" + wrapped},
      {"_udp.127.0.0.1:" + wrapped, "127.0.0.1:" + wrapped},
      {"_tcp.127.0.0.1:0", "127.0.0.1:0"},
      {"127.0.0.1:tnfs", "127.0.0.1:tnfs"},
      {"127.0.0.1:+" + std::to_string(port), "127.0.0.1:+" + std::to_string(port)},
      {"127.0.0.1:", "127.0.0.1:"},
  };
  for (auto& [spec, addr] : cases) {
    auto c = DialTNFS(spec);
    ASSERT_FALSE(c.ok()) << spec;
    EXPECT_EQ(c.error().Message(), "tnfs address \"" + addr + "\": invalid port") << spec;
  }
  EXPECT_TRUE(requests(log()).empty()) << "the peer on the wrapped-to port heard nothing";
  auto ok = dial("_udp.127.0.0.1:0000" + std::to_string(port));
  ASSERT_TRUE(ok) << "leading zeros are still a port";
  EXPECT_TRUE(ok->Close().ok());
  // The sockets refuse such ports too, whoever asks.
  EXPECT_EQ(DialTCP("127.0.0.1:" + wrapped, std::chrono::seconds(1)).error().Message(),
            "dial tcp 127.0.0.1:" + wrapped + ": address 127.0.0.1:" + wrapped + ": invalid port");
  EXPECT_EQ(DialUDP("127.0.0.1:" + wrapped).resolveErr.Message(), "address 127.0.0.1:" + wrapped + ": invalid port");
}

// Both transports (TCP with and without the names a STAT reply may carry).
struct Transport {
  const char* name;
  const char* marker;
  std::vector<std::string> flags;
};
// The third entry has the peer send names after its TCP STAT replies, which the client must take
// off the stream to stay in step.
const Transport transports[] = {{"udp", "_udp.", {}}, {"tcp", "_tcp.", {}}, {"tcp+statnames", "_tcp.", {"--stat-names"}}};

// Marks directories with a slash, so one comparison covers names, order and kind.
std::vector<std::string> names(const std::vector<DirItem>& items) {
  std::vector<std::string> out;
  for (auto& it : items) out.push_back(it.Name + (it.IsDir ? "/" : ""));
  return out;
}

TEST_F(TNFSTest, ExtendedListingKeepsServerOrderAndDotNames) {
  for (const Transport& t : transports) {
    int port = start(t.flags);
    auto c = dial(t.marker + std::string("127.0.0.1:") + std::to_string(port));
    ASSERT_TRUE(c);
    auto all = c->ListDir("/", "");
    ASSERT_TRUE(all.ok()) << t.name << ": " << all.error().Message();
    // ".hidden" is listed and "sub" stays last, so the client has neither filtered nor sorted.
    EXPECT_THAT(names(*all), ElementsAre(".hidden", "A.dsk", "b.dsk", "readme.txt", "sub/")) << t.name;
    EXPECT_EQ((*all)[1].Size, 896u);
    ASSERT_TRUE((*all)[1].ModTime.has_value());
    auto mtime = fs::last_write_time(dir_ / "root/A.dsk");
    // The protocol carries whole seconds, so the fraction of the file's own time is cut off before
    // comparing.
    auto want = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::file_clock::to_sys(mtime).time_since_epoch());
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>((*all)[1].ModTime->time_since_epoch()), want);

    auto dsk = c->ListDir("", "*.dsk");
    ASSERT_TRUE(dsk.ok());
    EXPECT_THAT(names(*dsk), ElementsAre("A.dsk", "b.dsk", "sub/")) << "the server applies the pattern";
    // The blanks and the closing slash are cleaned away before the path is sent.
    auto sub = c->ListDir(" sub/ ", "");
    ASSERT_TRUE(sub.ok());
    EXPECT_THAT(names(*sub), ElementsAre("inner.dsk"));
    EXPECT_EQ(countCmd(requests(log()), tnfsCmdOpenDir), 0u);
    // One for each of the three listings, so no directory handle stays open on the server.
    EXPECT_EQ(countCmd(requests(log()), tnfsCmdCloseDir), 3u);
    c->Close();
    clearLog();
  }
}

TEST_F(TNFSTest, BasicListingWhenExtendedIsRefused) {
  for (const Transport& t : transports) {
    auto flags = t.flags;
    flags.push_back("--no-opendirx");
    int port = start(flags);
    auto c = dial(t.marker + std::string("127.0.0.1:") + std::to_string(port));
    ASSERT_TRUE(c);
    auto all = c->ListDir("/", "");
    ASSERT_TRUE(all.ok()) << t.name << ": " << all.error().Message();
    // Unlike the extended listing, this one leaves out ".hidden" and puts the directory first.
    EXPECT_THAT(names(*all), ElementsAre("sub/", "A.dsk", "b.dsk", "readme.txt")) << t.name;
    EXPECT_EQ((*all)[2].Size, 300u);
    auto dsk = c->ListDir("/", "*.DSK");
    ASSERT_TRUE(dsk.ok());
    EXPECT_THAT(names(*dsk), ElementsAre("sub/", "A.dsk", "b.dsk")) << "matched locally, ignoring case";
    // The directory remains because the pattern is tested on files only.
    auto bad = c->ListDir("/", "[");
    ASSERT_TRUE(bad.ok());
    EXPECT_THAT(names(*bad), ElementsAre("sub/")) << "a malformed pattern matches no file";
    auto missing = c->ListDir("/nope", "");
    ASSERT_FALSE(missing.ok());
    // The extended listing fails first; the message comes from the basic one tried after it.
    EXPECT_EQ(missing.error().Message(), "tnfs opendir failed");
    c->Close();
    clearLog();
  }
}

TEST_F(TNFSTest, OverlongNamesOverTCPFailTheListing) {
  const std::vector<std::string> extended = {"--long-name"}, basic = {"--long-name", "--no-opendirx"};
  // ListDir reports a failure only when the basic listing fails too, so with the first set of
  // flags the long name has to stop both kinds.
  for (const auto& flags : {extended, basic}) {
    auto c = dial("_tcp.127.0.0.1:" + std::to_string(start(flags)));
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    auto items = c->ListDir("/", "");
    EXPECT_FALSE(items.ok()) << flags.size();
    // Without the limit on names the client would go on reading until the 5 s deadline, and the
    // listing would still fail but much later.
    EXPECT_LT(std::chrono::steady_clock::now() - start, tnfsTCPTimeout) << "failed at the bound, not the deadline";
  }
}

TEST_F(TNFSTest, ExtendedListingEndingAtOnceIsEmpty) {
  int port = start({"--readdirx-eof-first"});
  auto c = dial("_udp.127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  auto items = c->ListDir("/", "");
  ASSERT_TRUE(items.ok());
  EXPECT_TRUE(items->empty());
  // An end of directory in the first reply is a valid empty result and must not set off the
  // fallback.
  EXPECT_EQ(countCmd(requests(log()), tnfsCmdOpenDir), 0u);
}

TEST_F(TNFSTest, SectorsReadAndWritten) {
  const std::string image = read("root/A.dsk");
  for (const Transport& t : transports) {
    // The writes below change the file, so each transport starts from the saved image.
    put("root/A.dsk", image);
    int port = start(t.flags);
    auto c = dial(t.marker + std::string("127.0.0.1:") + std::to_string(port));
    ASSERT_TRUE(c);
    auto f = c->OpenFile("A.dsk", true);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_TRUE((*f)->hasSize) << t.name;
    EXPECT_EQ((*f)->size, 896u) << t.name;
    std::string got;
    // Sectors 0 to 2 are full and sector 3 holds the last 128 bytes, so the client has to add 128
    // zeros.
    for (uint32_t lsn = 0; lsn < 4; ++lsn) {
      SectorRead r = (*f)->ReadSector(lsn);
      ASSERT_EQ(r.code, codeOK) << t.name << " lsn " << lsn;
      got += sectorText(r.data);
    }
    EXPECT_EQ(got, image + std::string(1024 - 896, '\0')) << t.name;
    const size_t readsBefore = countCmd(requests(log()), tnfsCmdRead);
    // Sector 4 starts at 1024, past the 896 bytes.
    EXPECT_EQ((*f)->ReadSector(4).code, codeEOF) << "at the size, without asking";
    EXPECT_EQ((*f)->ReadSector(1).code, codeOK);
    EXPECT_EQ(countCmd(requests(log()), tnfsCmdRead), readsBefore) << "answered from the cache";

    Sector s;
    s.fill(0xA5);
    EXPECT_EQ((*f)->WriteSector(1, s), codeOK);
    EXPECT_EQ(read("root/A.dsk").substr(256, 256), std::string(256, '\xA5'));
    EXPECT_EQ(sectorText((*f)->ReadSector(1).data), std::string(256, '\xA5'));

    s.fill(0x5A);
    // Leaves a gap after the old end. The size becomes 11 * 256 = 2816, where sector 10 ends.
    EXPECT_EQ((*f)->WriteSector(10, s), codeOK);
    EXPECT_EQ((*f)->size, 11u * 256);
    EXPECT_EQ((*f)->ReadSector(10).code, codeOK);
    EXPECT_EQ(countCmd(requests(log()), tnfsCmdRead), readsBefore) << "a written sector is cached";
    // Sector 6 starts at 1536, in the gap. It was past the end before the write and now has to be
    // asked for.
    EXPECT_EQ((*f)->ReadSector(6).code, codeOK) << "inside the grown size";

    (*f)->Close();
    c->Close();
    auto rs = requests(log());
    EXPECT_EQ(countCmd(rs, tnfsCmdClose), 1u);
    // The mount has sequence 0, so a request's place in the log equals its number. That also
    // proves nothing was sent twice, and holds while there are fewer than 256 requests.
    for (size_t k = 1; k < rs.size(); ++k) EXPECT_EQ(rs[k].seq, static_cast<int>(k)) << "one sequence per client";
    clearLog();
  }
}

TEST_F(TNFSTest, ReadOnlyAndSizeless) {
  // Without STAT the client doesn't know the 300 bytes of the file and has to learn its end from
  // the server.
  int port = start({"--no-stat"});
  auto c = dial("_udp.127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  auto f = c->OpenFile("/b.dsk", false);
  ASSERT_TRUE(f.ok());
  EXPECT_FALSE((*f)->hasSize);
  Sector s{};
  const size_t before = requests(log()).size();
  EXPECT_EQ((*f)->WriteSector(0, s), codeWrite);
  EXPECT_EQ(requests(log()).size(), before) << "refused without an exchange";
  EXPECT_EQ((*f)->ReadSector(1).code, codeOK);
  // Sector 2 starts at 512, past the end. With no size to compare, the request goes out and the
  // server's own answer decides.
  EXPECT_EQ((*f)->ReadSector(2).code, codeEOF) << "the server's end of file";

  auto missing = c->OpenFile("nope.dsk", false);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "tnfs open \"/nope.dsk\" failed (status 0x02)");
}

TEST_F(TNFSTest, ShortRepliesAreFailures) {
  int port = start({"--short-read", "100", "--short-write", "100"});
  auto c = dial("_udp.127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(c);
  auto f = c->OpenFile("A.dsk", true);
  ASSERT_TRUE(f.ok());
  SectorRead r = (*f)->ReadSector(0);
  EXPECT_EQ(r.code, codeRead) << "a reply carrying less than its count";
  // The 100 bytes that did arrive must not be handed out as part of a sector.
  EXPECT_EQ(r.data, Sector{});
  Sector s;
  s.fill(1);
  EXPECT_EQ((*f)->WriteSector(2, s), codeWrite) << "the server took 100 of 256 bytes";
  const size_t reads = countCmd(requests(log()), tnfsCmdRead);
  // A cached copy would have given codeOK. Asking the peer again gives its short reply instead.
  EXPECT_EQ((*f)->ReadSector(2).code, codeRead);
  EXPECT_EQ(countCmd(requests(log()), tnfsCmdRead), reads + 1) << "the failed write was not cached";
}

TEST_F(TNFSTest, CacheHoldsAtMost256Sectors) {
  // One sector more than the cache holds.
  put("root/big.dsk", bytesOf(257 * 256, 9));
  int port = start();
  auto c = dial("_tcp.127.0.0.1:" + std::to_string(port));
  auto f = c->OpenFile("big.dsk", false);
  ASSERT_TRUE(f.ok());
  for (uint32_t lsn = 0; lsn < 257; ++lsn) ASSERT_EQ((*f)->ReadSector(lsn).code, codeOK);
  // Sectors 0 to 255 fill the cache; storing sector 256 empties it first and leaves only that one.
  EXPECT_EQ((*f)->cache.size(), 1u);
  EXPECT_TRUE((*f)->cache.count(256));
  EXPECT_EQ(sectorText((*f)->ReadSector(0).data), bytesOf(257 * 256, 9).substr(0, 256));
}

TEST_F(TNFSTest, DroppedDatagramsAreSentAgainWithTheSameSequence) {
  // Two read requests go unanswered, so the third attempt succeeds after about 5 s, two timeouts
  // of 2.5 s.
  int port = start({"--drop", "2", "--drop-cmd", "0x21", "--stale-first"});
  auto c = dial("_udp.127.0.0.1:" + std::to_string(port));
  auto f = c->OpenFile("A.dsk", false);
  ASSERT_TRUE(f.ok());
  SectorRead r = (*f)->ReadSector(0);
  ASSERT_EQ(r.code, codeOK);
  EXPECT_EQ(sectorText(r.data), read("root/A.dsk").substr(0, 256));
  std::vector<int> seqs;
  for (auto& q : requests(log())) {
    if (q.cmd == tnfsCmdRead) seqs.push_back(q.seq);
  }
  // The same sequence number three times shows one request repeated, not three separate ones.
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_EQ(seqs[0], seqs[1]);
  EXPECT_EQ(seqs[1], seqs[2]);
  EXPECT_EQ((*f)->ReadSector(1).code, codeOK) << "the stale reply did not put the client out of step";
}

// A UDP socket that takes datagrams and never answers.
struct SilentPeer {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  int port = 0;
  SilentPeer() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Being bound is enough: the kernel queues the datagrams for taken to collect later. On an
    // unbound port the client would be told of a refusal and would not wait.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentPeer() { close(fd); }
  std::vector<core::Bytes> taken() {
    std::vector<core::Bytes> out;
    uint8_t buf[2048];
    // MSG_DONTWAIT ends the loop once the queue is empty, where a plain recv would block.
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0;) out.emplace_back(buf, buf + n);
    return out;
  }
};

// Only UDP is bound on the port, so TCP is refused at once and nearly all the time goes to the UDP
// attempts.
TEST(TNFSSilentTest, SilentServerTimesOutAfterThreeTries) {
  SilentPeer peer;
  const std::string spec = "tnfs://127.0.0.1:" + std::to_string(peer.port);
  auto start = std::chrono::steady_clock::now();
  auto c = DialTNFS(spec);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Message(), MatchesRegex("tnfs tcp \\(.*refused\\) and udp \\(tnfs timeout on cmd 0x00 to " +
                                                spec + "\\) failed"));
  // Three attempts of 2.5 s make 7.5 s; the 100 ms less leave room for timers that fire slightly
  // early.
  EXPECT_GE(took, std::chrono::milliseconds(7400));
  auto sent = peer.taken();
  ASSERT_EQ(sent.size(), 3u);
  // Whole datagrams are compared, so the sequence number is covered too.
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[1], sent[2]);
}

TEST_F(TNFSTest, CloseWakesAnExchangeOnAnotherTask) {
  int port = start({"--drop", "1000", "--drop-cmd", "0x21"});
  auto c = dial("_udp.127.0.0.1:" + std::to_string(port));
  auto f = c->OpenFile("A.dsk", false);
  ASSERT_TRUE(f.ok());
  std::atomic<int> code{-1};
  auto start = std::chrono::steady_clock::now();
  std::thread reader([&] { code = (*f)->ReadSector(0).code; });
  // Gives the reader time to start waiting for its reply. Should it start late, it finds the file
  // closed and returns codeRead as well, so a slow machine doesn't fail the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*f)->Close();
  EXPECT_TRUE(c->Close().ok());
  reader.join();
  EXPECT_EQ(code.load(), codeRead);
  // Less than a single attempt, so the reader was woken and did not time out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, tnfsUDPAttemptTimeout) << "Close did not wait out the server";
  // A closed file answers by itself, without asking the client.
  EXPECT_EQ((*f)->ReadSector(0).code, codeRead);
  EXPECT_TRUE(c->Close().ok()) << "a second Close does nothing";
}

// A server that never ends a listing is cut off at the bound, the directory
// closed and no second listing tried; a listing of exactly the bound is whole.
TEST_F(TNFSTest, ListingsStopAtTheEntryBound) {
  const std::string bound = std::to_string(tnfsMaxListing);
  const struct {
    const char* name;
    const char* marker;
    std::vector<std::string> flags;
    size_t whole;  // items of a whole listing; npos when it must fail
  } cases[] = {
      // At most 64 entries fit the client's datagram.
      {"extended, the bound", "_udp.", {"--generate", bound, "--batch", "64"}, tnfsMaxListing},
      {"extended, endless, udp", "_udp.", {"--generate", "-1", "--batch", "64"}, std::string::npos},
      {"extended, endless, tcp", "_tcp.", {"--generate", "-1", "--batch", "255"}, std::string::npos},
      // Hidden names cost no STAT each, and still count. (A basic listing
      // without end is cut off through the binary in the end-to-end tests.)
      {"basic, the bound", "_udp.", {"--generate", bound, "--generate-prefix", ".", "--no-opendirx"}, 0},
  };
  for (const auto& t : cases) {
    auto c = dial(t.marker + std::string("127.0.0.1:") + std::to_string(start(t.flags)));
    ASSERT_TRUE(c) << t.name;
    auto items = c->ListDir("/", "");
    auto rs = requests(log());
    if (t.whole != std::string::npos) {
      ASSERT_TRUE(items.ok()) << t.name << ": " << items.error().Message();
      EXPECT_EQ(items->size(), t.whole) << t.name;
    } else {
      ASSERT_FALSE(items.ok()) << t.name;
      EXPECT_EQ(items.error().Message(), "tnfs listing of \"/\" stopped after 65536 entries") << t.name;
      ASSERT_FALSE(rs.empty());
      // With the close as the last request, no basic listing can have followed.
      EXPECT_EQ(rs.back().cmd, tnfsCmdCloseDir) << t.name << ": closed on the way out";
    }
    // Relies on "--no-opendirx" being the last flag of a basic case.
    const bool extended = t.flags.back() != "--no-opendirx";
    EXPECT_EQ(countCmd(rs, tnfsCmdOpenDir), extended ? 0u : 1u) << t.name;
    c->Close();
    // The peer is stopped before the log is emptied, so nothing more from this case reaches the
    // next one.
    peer_.reset();
    clearLog();
  }
}

// A listing held up by a peer that answers each batch late ends as soon as
// the client is closed (the session's end), over either transport: nothing
// on the way out waits on the peer again.
TEST_F(TNFSTest, CloseEndsAListingOfALatePeer) {
  for (const char* marker : {"_udp.", "_tcp."}) {
    SCOPED_TRACE(marker);
    // The batches never end and each is held back by 2 s, so the listing is nearly always waiting
    // when Close comes.
    int port = start({"--generate", "-1", "--batch", "8", "--readdirx-delay", "2"});
    auto c = dial(marker + std::string("127.0.0.1:") + std::to_string(port));
    ASSERT_TRUE(c);
    auto listing = std::async(std::launch::async, [&] { return c->ListDir("/", ""); });
    // A logged request proves that the listing is inside an exchange. Closing before that would
    // test only the refusal of an unconnected client.
    ASSERT_TRUE(core::testing::WaitFor([&] { return countCmd(requests(log()), tnfsCmdReadDirX) > 0; }));
    EXPECT_TRUE(c->Close().ok());
    // Sooner than the next late batch.
    ASSERT_EQ(listing.wait_for(core::testing::Scaled(std::chrono::milliseconds(1500))), std::future_status::ready);
    // A listing that was cut off is an error; the entries gathered so far are not passed off as
    // the whole directory.
    EXPECT_FALSE(listing.get().ok());
    peer_.reset();
    clearLog();
  }
}

}  // namespace
}  // namespace gloamer
