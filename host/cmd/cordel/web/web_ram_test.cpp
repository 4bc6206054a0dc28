/*
 * Checks the RAM endpoint by calling serveRam directly with made-up requests, and the parameter
 * parser, dump formatter and refresh test it goes with on their own. The endpoint reads its mirror
 * from the global the_ram, so each test installs the state it needs there and the ServeRam fixture
 * takes it out again. Expected bytes are read back from the same mirror, which leaves the choice
 * of start, length and layout as the thing under test. The refresh test also puts a board channel
 * in a global and uses a real loopback connection.
 */
#include "web/web_ram.h"

#include <gtest/gtest.h>

#include <future>

#include "base/testing/log_capture.h"
#include "core/testing/wait.h"
#include "link/board_channel.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "web/testing/loopback_pair.h"

namespace {

HttpRequest Get(const std::string& target) {
  HttpRequest req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost:8080");
  return req;
}

// Installs a mirror for one test; the array holds the low byte of each index.
template <class Ram>
std::shared_ptr<Ram> InstallMirror() {
  auto ram = std::make_shared<Ram>();
  TrackRam a = ram->GetTrackRam();
  // The step of 7 makes neighbouring bytes differ. Since 256 * 7 ends in a zero byte, i >> 8 is
  // added so that one 256-byte page differs from the next: index 0 holds 0x00, index 0x100 holds
  // 0x01 and index 0x400 holds 0x04.
  for (size_t i = 0; i < a.size(); ++i) StoreByte(a[i], static_cast<uint8_t>(i * 7 + (i >> 8)));
  // A quiet I/O page: no MMU, so logical addresses sit in the fixed blocks.
  for (size_t i = 0; i < 0x100; ++i) StoreByte(a[ram->IoPhys() + i], 0);
  the_ram.store(ram);
  return ram;
}

std::string Expected(TrackRam a, size_t start, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(LoadByte(a[start + i])));
  return s;
}

// the_ram outlives a test, so TearDown clears it even when an ASSERT has ended the test early.
class ServeRam : public ::testing::Test {
 protected:
  void TearDown() override { the_ram.store(nullptr); }
};

// Decimal is tried before hex, so "10" is ten while "ff" can only be hex. Signs, bare prefixes and
// empty text are refused.
TEST(ParseUintParam, AcceptsDecimalAndTheHexForms) {
  struct Case {
    const char* in;
    uint32_t v;
    bool ok;
  } cases[] = {
      {"10", 10, true},     {"ff", 255, true},         {"$ff", 255, true},   {"0xFF", 255, true},
      {"0Xff", 255, true},  {" 42 ", 42, true},        {"zz", 0, false},     {"", 0, false},
      {"0x", 0, false},     {"$", 0, false},           {"-1", 0, false},     {"+5", 0, false},
      {"0x100000010", 0x10, true},                     // cut to 32 bits
      {"99999999999999999999", 0, false},               // beyond 64 bits, in both bases
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseUintParam(c.in), std::make_pair(c.v, c.ok)) << "\"" << c.in << "\"";
  }
}

TEST(FormatRamDump, LaysOutHexAsciiAndVdgColumns) {
  // Eighteen bytes make one full line and one padded line of two. In the last column 0x08 0x05
  // 0x0C 0x0C 0x0F reads HELLO, as codes below 0x20 show 0x40 higher, and 0x69 shows as ")", 0x40
  // lower.
  std::vector<uint8_t> b = {'H', 'i', 0x00, 0x7F, 0x08, 0x05, 0x0C, 0x0C, 0x0F, 0x60, 0x81, 0x41,
                            0x20, 0x30, 0x3F, 0x1F, 0x48, 0x49};
  std::string want =
      "00000400  48 69 00 7f 08 05 0c 0c  0f 60 81 41 20 30 3f 1f  |Hi.......`.A 0?.| |H)@?HELLO .A 0?_|\n"
      "00000410  48 49                                             |HI              | |HI              |\n";
  EXPECT_EQ(FormatRamDump(b, 0x400), want);
  EXPECT_EQ(FormatRamDump({}, 0), "");
}

TEST_F(ServeRam, AnswersUnavailableWithoutAMirror) {
  the_ram.store(nullptr);
  HttpResponse r = serveRam(Get("/ram"));
  EXPECT_EQ(r.result(), http::status::service_unavailable);
  EXPECT_EQ(r.body(), "RAM not initialized\n");
}

TEST_F(ServeRam, PicksStartAndLengthFromTheParameters) {
  auto ram = InstallMirror<Coco1Ram>();
  TrackRam a = ram->GetTrackRam();
  // The mirror is 0x10000 bytes long, so from 0xFFF0 there are 16 left. The length 0xFFFFFFFF
  // guards the bounds check against wrapping: added to 0xFFF0 in 32 bits it would give 0xFFEF,
  // which looks as if it fitted.
  struct Case {
    const char* target;
    size_t start, n;
  } cases[] = {
      {"/ram.bin?addr=$400&len=16", 0x400, 16},
      {"/ram.bin?offset=0x400&size=4", 0x400, 4},
      {"/ram.bin?addr=1024&length=2", 0x400, 2},
      {"/ram.bin?addr=0x20000", 0, 0x10000},          // past the end: from 0
      {"/ram.bin?addr=zz&len=3", 0, 3},               // unparsable: from 0
      {"/ram.bin?addr=0xFFF0&len=0", 0xFFF0, 16},     // 0: everything from the start
      {"/ram.bin?addr=0xFFF0&len=17", 0xFFF0, 16},    // does not fit: the rest
      {"/ram.bin?addr=0xFFF0&len=0xFFFFFFFF", 0xFFF0, 16},
      {"/ram.bin?addr=&offset=8&len=1", 8, 1},        // empty counts as absent
      {"/ram?format=BIN&addr=5&len=2", 5, 2},
      {"/ram.hex?format=bin&addr=5&len=2", 5, 2},     // the parameter wins over the suffix
  };
  for (const auto& c : cases) {
    HttpResponse r = serveRam(Get(c.target));
    EXPECT_EQ(r.result(), http::status::ok) << c.target;
    EXPECT_EQ(r[http::field::content_type], "application/octet-stream") << c.target;
    // Compared inside EXPECT_TRUE so that a mismatch reports the size and not up to 64 KB of
    // binary.
    EXPECT_TRUE(r.body() == Expected(a, c.start, c.n)) << c.target << " gave " << r.body().size() << " bytes";
    EXPECT_EQ(r[http::field::content_length], std::to_string(c.n)) << c.target;
  }
}

TEST_F(ServeRam, HexAndDumpLayouts) {
  auto ram = InstallMirror<Coco1Ram>();
  TrackRam a = ram->GetTrackRam();
  // 0x08 shows that the leading zero is kept in hex, and that the two text columns differ: "." in
  // ASCII, "H" in the VDG one.
  StoreByte(a[0x400], 0x08);
  StoreByte(a[0x401], 0xAB);
  HttpResponse hex = serveRam(Get("/ram.hex?addr=$400&len=2"));
  EXPECT_EQ(hex[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(hex.body(), "08ab\n");
  HttpResponse dump = serveRam(Get("/ram?addr=$400&len=2"));
  EXPECT_EQ(dump[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(dump.body(),
            "00000400  08 ab                                             |..              | |H.              |\n");
}

TEST_F(ServeRam, ACoco3MirrorIsReadThroughTheMmuUnlessPhysical) {
  auto ram = InstallMirror<Coco3Ram>();
  TrackRam a = ram->GetTrackRam();
  const uint32_t logical0 = ram->Physical(0);
  // The cases below take their expected starts from this mapping, so a wrong one ends the test
  // here.
  ASSERT_EQ(logical0, a.size() - 0x10000);  // the top 64K hold the CPU's map
  struct Case {
    const char* target;
    size_t start, n;
  } cases[] = {
      {"/ram.bin", logical0, 0x10000},
      {"/ram.bin?addr=$400&len=8", ram->Physical(0x400), 8},
      {"/ram.bin?addr=$400&len=8&phys=1", 0x400, 8},
      {"/ram.bin?addr=$400&len=8&raw=yes", 0x400, 8},
      {"/ram.bin?addr=0x12345&len=8", 0x12345, 8},     // above 64K: physical
      {"/ram.bin?phys=1&len=0", 0, a.size()},
  };
  for (const auto& c : cases) {
    HttpResponse r = serveRam(Get(c.target));
    EXPECT_TRUE(r.body() == Expected(a, c.start, c.n)) << c.target << " gave " << r.body().size() << " bytes";
  }
}

// The board never answers on a channel nobody reads: the refresh would wait
// out its time limit for each chunk.
TEST_F(ServeRam, ARefreshWhoseClientGoesStopsAtItsWait) {
  InstallMirror<Coco1Ram>();
  // Nothing takes from this channel, so the request for the first chunk stays queued and Len()
  // stays at 1.
  auto ch = std::make_shared<ToPico>(64);
  currentChannelToPico.store(ch);
  LogCapture log;
  LoopbackPair c;
  auto refresh = std::async(std::launch::async, [&] { return serveRam(Get("/ram?live=1"), RequestClient(c.server)); });
  // Closing the client before the request is queued would not test the wait itself, so the test
  // first sees it arrive.
  ASSERT_TRUE(core::testing::WaitFor([&] { return ch->Len() == 1; }));
  c.CloseClient();
  ASSERT_EQ(refresh.wait_for(core::testing::Scaled(std::chrono::milliseconds(5000))), std::future_status::ready);
  EXPECT_EQ(refresh.get().result(), http::status::service_unavailable);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Web RAM refresh stopped: client gone before the board answered"});
  // The fixture clears only the_ram, so the channel has to be taken out here.
  currentChannelToPico.store(nullptr);
}

TEST(RamRefresh, AskedOnlyByExactlyOne) {
  EXPECT_TRUE(ramRefreshRequested(ParseQuery("live=1")));
  EXPECT_TRUE(ramRefreshRequested(ParseQuery("sync=1")));
  EXPECT_FALSE(ramRefreshRequested(ParseQuery("live=true&sync=01")));
  EXPECT_FALSE(ramRefreshRequested(ParseQuery("")));
}

}  // namespace
