/*
 * Drives the server with scripted input and checks the bytes it sends, the error it ends with and
 * the disk image on the SD card; logValue is checked on its own. Harness ties a temporary
 * directory, the input pieces, a recording sink and the server together. A test mounts a drive if
 * it needs one, runs Serve to the end of the script and compares the sink. Serve closes the
 * server, so a Harness is good for one run. The last test uses live pipes and several threads
 * instead, to run Close against a busy Serve.
 */
#include "gloamer/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "gloamer/test_streams.h"

namespace gloamer {
namespace {

using core::Bytes;
using testing::B;
using testing::ScriptReader;
using testing::Sink;
using testing::TempDir;
using testing::operator+;

const Bytes kFujinet = {'F', 'U', 'J', 'I', 'N', 'E', 'T'};

// Sector lsn starts at lsn * 7 and counts up modulo 256, so sector 1 runs 7, 8 and on. Each holds
// all byte values once and sums to 32640 (7F 80); the bytes, not the checksum, tell sectors apart.
Bytes sectorOf(int lsn) {
  Bytes s(256);
  for (int j = 0; j < 256; j++) s[j] = static_cast<uint8_t>(lsn * 7 + j);
  return s;
}

Bytes checksumOf(const Bytes& s) {
  unsigned sum = 0;
  for (uint8_t b : s) sum += b;
  return B({int(sum >> 8 & 0xFF), int(sum & 0xFF)});
}

struct Harness {
  TempDir dir;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  // Declared ahead of s because the server's logger writes here: members are destroyed in reverse
  // order, so the server goes first.
  std::vector<std::string> logs;
  std::shared_ptr<Server> s;

  // A server reading the given pieces; the SD card holds "disk.dsk" of three
  // sectors and a partial fourth.
  explicit Harness(std::vector<Bytes> pieces) {
    std::string img;
    for (int i = 0; i < 3; i++) {
      Bytes sec = sectorOf(i);
      img.append(sec.begin(), sec.end());
    }
    // The image comes to 868 bytes: sector 3 begins at 768 and has 100 of its 256.
    img.append(100, '\x55');
    dir.write("sd/disk.dsk", img);
    s = NewServer(std::make_shared<ScriptReader>(std::move(pieces)), sink, testing::loopbackOptions(dir.path, &logs));
  }
  void mount(int drive, uint8_t mode) {
    s->cfg.DeviceSlots[drive] = {0, mode, "disk.dsk"};
    ASSERT_FALSE(s->mountDeviceSlot(drive, mode));
  }
};

std::vector<Bytes> oneByteEach(const Bytes& b) {
  std::vector<Bytes> out;
  for (uint8_t x : b) out.push_back({x});
  return out;
}

// Every opcode row, followed by 0xA5 so that an argument count off by one
// shows as a missing or extra "FUJINET" (argument bytes are 0xA5 too).
struct OpRow {
  const char* name;
  Bytes in;
  Bytes out;
};

// 0x23 and 0xE5 01 have no row, since their replies change with the clock. A read from drive 4 or
// from an empty drive gives 256 zero bytes and then 246.
std::vector<OpRow> opRows() {
  Bytes zeros(256, 0);
  return {
      {"nop", B({0x00}), {}},
      {"ser read", B({0x43}), B({0, 0})},
      {"ser getstat", B({0x44, 0xA5, 0xA5}), {}},
      {"ser init", B({0x45, 0xA5}), {}},
      {"print flush", B({0x46}), {}},
      {"getstat", B({0x47, 0xA5, 0xA5}), {}},
      {"init", B({0x49}), {}},
      {"print", B({0x50, 0xA5}), {}},
      {"setstat", B({0x53, 0xA5, 0xA5}), {}},
      {"term", B({0x54}), {}},
      {"dwinit", B({0x5A, 0xA5}), B({0x04})},
      {"ser readm", B({0x63, 0xA5, 0xA5}), {}},
      {"ser writem empty", B({0x64, 0xA5, 0x00}), {}},
      {"ser writem three", B({0x64, 0x01, 0x03, 0xA5, 0xA5, 0xA5}), {}},
      {"jeff", B({0xA5}), kFujinet},
      {"ser write", B({0xC3, 0xA5, 0xA5}), {}},
      {"ser setstat 0x28", B({0xC4, 0xA5, 0x28}) + Bytes(26, 0xA5), {}},
      {"ser setstat other", B({0xC4, 0xA5, 0x29}), {}},
      {"ser term", B({0xC5, 0xA5}), {}},
      {"fast write 0x80", B({0x80, 0xA5}), {}},
      {"fast write 0x8F", B({0x8F, 0xA5}), {}},
      {"reset3", B({0xF8}), {}},
      {"reset2", B({0xFE}), {}},
      {"reset1", B({0xFF}), {}},
      {"old read 0x52 only logged", B({0x52}), {}},
      {"clock 0", B({0xE5, 0x00}), B({0x01})},
      {"clock 2", B({0xE5, 0x02}), B({0x01})},
      {"fuji unknown", B({0xE2, 0x77}), {}},
      {"fuji ready", B({0xE2, 0x00}), B({0x01})},
      {"net", B({0xE3, 0x01, 0x77, 0, 0}), {}},
      {"readex drive 4", B({0xD2, 4, 0, 0, 0, 0xA5, 0xA5}), zeros + B({246})},
      {"rereadex empty drive", B({0xF2, 1, 0, 0, 0, 0, 0}), zeros + B({246})},
      {"write drive 4", B({0x57, 4, 0, 0, 0}) + zeros + B({0, 0}), B({246})},
      {"rewrite empty drive", B({0x77, 2, 0, 0, 1}) + zeros + B({0, 0}), B({246})},
  };
}

// The count in the text is the size before the cut. A two-byte character at 255 is split by the
// limit and dropped whole; at 254 it ends exactly at 256 and stays. Bytes that are all
// continuations back off three places, to 253.
TEST(Log, ValuesAreCutToABoundedLength) {
  const std::string a256(256, 'a'), e = "\xC3\xA9", euro = "\xE2\x82\xAC";
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {a256, a256},
      {a256 + "b", a256 + "\xE2\x80\xA6 (257 bytes)"},
      {std::string(4000000, '\x7F'), std::string(256, '\x7F') + "\xE2\x80\xA6 (4000000 bytes)"},
      // Never half a character: the cut backs off to where the character starts.
      {std::string(255, 'a') + e + "z", std::string(255, 'a') + "\xE2\x80\xA6 (258 bytes)"},
      {std::string(254, 'a') + euro + "z", std::string(254, 'a') + "\xE2\x80\xA6 (258 bytes)"},
      {std::string(254, 'a') + e + "z", std::string(254, 'a') + e + "\xE2\x80\xA6 (257 bytes)"},
      {std::string(300, '\x80'), std::string(253, '\x80') + "\xE2\x80\xA6 (300 bytes)"},  // not UTF-8 at all
  };
  for (auto& c : cases) EXPECT_EQ(logValue(c.in), c.want) << c.in.size();
}

TEST(Serve, EveryOpcodeRowWholeAndSplit) {
  Bytes all, want;
  for (const auto& row : opRows()) {
    Bytes in = row.in + B({0xA5});
    Bytes out = row.out + kFujinet;
    for (bool split : {false, true}) {
      Harness h(split ? oneByteEach(in) : std::vector<Bytes>{in});
      EXPECT_FALSE(h.s->Serve()) << row.name;
      EXPECT_EQ(h.sink->all, out) << row.name << (split ? " split" : " whole");
      for (const auto& w : h.sink->writes) EXPECT_FALSE(w.empty()) << row.name;
    }
    all = all + in;
    want = want + out;
  }
  Harness h({all});
  EXPECT_FALSE(h.s->Serve());
  EXPECT_EQ(h.sink->all, want) << "all requests in one message";
}

TEST(Serve, UnknownOpcodeIsLoggedAndItsBytesReadAsOpcodes) {
  Harness h({B({0x52, 0xA5})});
  EXPECT_FALSE(h.s->Serve());
  EXPECT_EQ(h.sink->all, kFujinet);
  EXPECT_NE(std::find(h.logs.begin(), h.logs.end(), "DW unhandled opcode 0x52"), h.logs.end());
}

TEST(Serve, TimeAndClockAreTheLocalTime) {
  Harness h({B({0x23, 0xE5, 0x01})});
  std::time_t t = std::time(nullptr);
  std::tm now{};
  localtime_r(&t, &now);
  EXPECT_FALSE(h.s->Serve());
  const Bytes& o = h.sink->all;
  // Six bytes answer 0x23 and seven answer 0xE5 01, so the second reply starts at o[6]: its hour
  // is o[10] and its minute o[11].
  ASSERT_EQ(o.size(), 6u + 7u);
  EXPECT_EQ(o[0], now.tm_year);
  EXPECT_EQ(o[1], now.tm_mon + 1);
  EXPECT_EQ(o[2], now.tm_mday);
  int year = now.tm_year + 1900;
  EXPECT_EQ(o[6], year / 100);
  EXPECT_EQ(o[7], year % 100);
  EXPECT_EQ(o[8], now.tm_mon + 1);
  EXPECT_EQ(o[9], now.tm_mday);
  EXPECT_LE(o[10], 23);
  EXPECT_LE(o[11], 59);
}

// Some cases stop right after the opcode, such as 0xE2 alone: the next read gets no byte at all
// and reports a plain end of input, which Serve must not take for a normal finish.
TEST(Serve, InputEndingInsideARequestIsAnError) {
  Bytes sector(256, 1);
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"getstat", B({0x44, 0x01})},
      {"ser writem count", B({0x64, 0x00, 0x02, 0x01})},
      {"setstat 0x28 tail", B({0xC4, 0x00, 0x28, 1, 2})},
      {"readex header", B({0xD2, 0, 0, 0})},
      {"readex checksum", B({0xD2, 0, 0, 0, 0, 0x12})},
      {"write sector", B({0x57, 0, 0, 0, 0}) + Bytes(100, 0)},
      {"fuji command byte", B({0xE2})},
      {"fuji argument", B({0xE2, 0xF8, 0x00})},
      {"net header", B({0xE3, 1, 2})},
      {"clock", B({0xE5})},
      {"fast write", B({0x81})},
  };
  for (const auto& [name, in] : cases) {
    Harness h({in});
    h.mount(0, 1);
    auto err = h.s->Serve();
    EXPECT_TRUE(err) << name;
    EXPECT_EQ(h.s->diskAt(0), nullptr) << name << ": Serve closes the server";
  }
  // These inputs end between requests: empty, after a NOP, and after a 0x5A with its argument.
  // Serve gives no error but still closes.
  for (const Bytes& in : {Bytes{}, B({0x00}), B({0x5A, 0x01})}) {
    Harness h({in});
    h.mount(0, 1);
    EXPECT_FALSE(h.s->Serve());
    EXPECT_EQ(h.s->diskAt(0), nullptr);
  }
}

TEST(Serve, AFailedWriteEndsServe) {
  Harness h({B({0x00, 0xA5, 0xA5})});
  h.sink->failAfter = 0;
  auto err = h.s->Serve();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "sink closed");
}

Bytes readReq(int drive, int lsn) { return B({0xD2, drive, lsn >> 16 & 0xFF, lsn >> 8 & 0xFF, lsn & 0xFF}); }

// A failed read keeps its own code whatever checksum follows: past the end gives 211 with a
// matching sum of 0 and with 12 34 alike, while 243 needs a good read.
TEST(SectorExchange, ReadCodes) {
  Bytes zeros(256, 0);
  Bytes partial(256, 0);
  // The short sector is padded with zeros and the checksum covers the padded 256 bytes, here 100 *
  // 85 = 8500.
  std::fill_n(partial.begin(), 100, 0x55);
  struct Case {
    const char* name;
    Bytes in;
    Bytes out;
  } cases[] = {
      {"good", readReq(0, 1) + checksumOf(sectorOf(1)), sectorOf(1) + B({0})},
      {"re-read", B({0xF2, 0, 0, 0, 2}) + checksumOf(sectorOf(2)), sectorOf(2) + B({0})},
      {"bad checksum", readReq(0, 1) + B({0, 0}), sectorOf(1) + B({243})},
      {"partial last sector", readReq(0, 3) + checksumOf(partial), partial + B({0})},
      {"past the end, checksum 0", readReq(0, 4) + B({0, 0}), zeros + B({211})},
      {"far past the end", readReq(0, 0xFFFFFF) + B({0x12, 0x34}), zeros + B({211})},
      {"empty drive", readReq(1, 0) + B({0, 0}), zeros + B({246})},
      {"drive 4", readReq(4, 0) + checksumOf(sectorOf(0)), zeros + B({246})},
  };
  for (const auto& c : cases) {
    Harness h({c.in});
    h.mount(0, 1);
    EXPECT_FALSE(h.s->Serve()) << c.name;
    EXPECT_EQ(h.sink->all, c.out) << c.name;
    ASSERT_EQ(h.sink->writes.size(), 2u) << c.name << ": the sector, then the code";
  }
}

// Mode 3 lets writes through and mode 1 gives 245. The data sums to 256 * 195 = 49920, sent as C3
// 00, so 00 01 does not match.
TEST(SectorExchange, WriteCodesAndTheImage) {
  Bytes data(256, 0xC3);
  struct Case {
    const char* name;
    uint8_t mode;
    Bytes in;
    uint8_t code;
    bool changed;
  } cases[] = {
      {"good", 3, B({0x57, 0, 0, 0, 1}) + data + checksumOf(data), 0, true},
      {"re-write", 3, B({0x77, 0, 0, 0, 1}) + data + checksumOf(data), 0, true},
      {"bad checksum", 3, B({0x57, 0, 0, 0, 1}) + data + B({0, 1}), 243, false},
      {"read-only", 1, B({0x57, 0, 0, 0, 1}) + data + checksumOf(data), 245, false},
      {"empty drive", 3, B({0x57, 2, 0, 0, 1}) + data + checksumOf(data), 246, false},
  };
  for (const auto& c : cases) {
    Harness h({c.in});
    h.mount(0, c.mode);
    std::string before = h.dir.read("sd/disk.dsk");
    EXPECT_FALSE(h.s->Serve()) << c.name;
    EXPECT_EQ(h.sink->all, B({c.code})) << c.name;
    std::string after = h.dir.read("sd/disk.dsk");
    std::string want = before;
    // Sector 1 is bytes 256 to 511; all the others must be as before.
    if (c.changed) want.replace(256, 256, std::string(256, '\xC3'));
    EXPECT_EQ(after, want) << c.name;
  }
}

TEST(SectorExchange, WriteThenReadBackThroughServe) {
  Bytes data(256);
  for (int i = 0; i < 256; i++) data[i] = static_cast<uint8_t>(255 - i);
  Harness h({B({0x57, 0, 0, 0, 5}) + data + checksumOf(data), readReq(0, 5) + checksumOf(data)});
  h.mount(0, 3);
  EXPECT_FALSE(h.s->Serve());
  EXPECT_EQ(h.sink->all, B({0}) + data + B({0}));
  // Sector 5 ends at 6 * 256 = 1536, past the 868 bytes the image had.
  EXPECT_EQ(h.dir.read("sd/disk.dsk").size(), 6u * 256) << "a write past the end grows the image";
}

TEST(Close, IsIdempotentAndEmptiesTheDrives) {
  Harness h({});
  h.mount(0, 1);
  h.mount(2, 1);
  h.s->Close();
  h.s->Close();
  for (int d = 0; d < 4; d++) EXPECT_EQ(h.s->diskAt(d), nullptr);
  // A mount that Serve finishes after Close keeps nothing open.
  h.s->cfg.DeviceSlots[1] = {0, 1, "disk.dsk"};
  EXPECT_FALSE(h.s->mountDeviceSlot(1, 1));
  EXPECT_EQ(h.s->diskAt(1), nullptr);
}

// The owner's shutdown: close the pipes and Close while Serve is busy with
// sector reads; run under ThreadSanitizer.
TEST(Close, RacesARunningServe) {
  for (int round = 0; round < 20; round++) {
    TempDir dir;
    dir.write("sd/disk.dsk", std::string(256 * 4, 'x'));
    auto in = core::NewPipe();
    auto out = core::NewPipe();
    auto s = NewServer(in.reader, out.writer, testing::loopbackOptions(dir.path));
    s->cfg.DeviceSlots[0] = {0, 1, "disk.dsk"};
    // Asserted before the threads start: a return with a thread unjoined would end the process.
    ASSERT_FALSE(s->mountDeviceSlot(0, 1));
    std::thread serve([s] { (void)s->Serve(); });
    // Keeps reading replies so that Serve has a reader for its writes; closing the pipe below ends
    // the loop.
    std::thread drain([r = out.reader] {
      uint8_t buf[512];
      while (r->Read(buf, sizeof buf).ok()) {
      }
    });
    std::atomic<bool> stop{false};
    std::thread feed([&, w = in.writer] {
      // The sum of 0 does not match, so each answer ends in a CRC code; that is a reply, not an
      // error, and Serve goes on.
      Bytes req = readReq(0, 1) + B({0, 0});
      while (!stop && !w->Write(req.data(), req.size())) {
      }
    });
    // Delays of 0 to 4 ms, each in four of the 20 rounds, move the point at which Close strikes.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    stop = true;
    // Runs against the Close below, so two calls can meet as well as Close and Serve.
    std::thread closer([s] { s->Close(); });
    in.writer->Close();
    in.reader->Close();
    out.writer->Close();
    out.reader->Close();
    s->Close();
    closer.join();
    feed.join();
    serve.join();
    drain.join();
    EXPECT_EQ(s->diskAt(0), nullptr);
  }
}

}  // namespace
}  // namespace gloamer
