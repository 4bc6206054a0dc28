/*
 * Drives Server::handleFujiPacket directly, one command at a time, and checks what the guest would
 * see as well as the server's configuration, disks, files and log. Each test builds its own server
 * over a temporary directory, an input queue and an output sink. A command's arguments are queued
 * before the call, and its stored response and status are then fetched with further commands, as a
 * guest does it. Since the server keeps state between commands, the order of calls within a test
 * matters.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "gloamer/server.h"
#include "gloamer/test_streams.h"

namespace gloamer {
namespace {

using core::Bytes;
using testing::B;
using testing::TempDir;
using testing::operator+;

Bytes text(std::string_view s, size_t size) { return testing::padded(s, size); }

// Stops at the first zero, after max bytes or at the end of b, so a response that is too short
// gives a shorter string and no read out of range.
std::string str(const Bytes& b, size_t at, size_t max) {
  std::string out;
  for (size_t i = at; i < at + max && i < b.size() && b[i]; i++) out += static_cast<char>(b[i]);
  return out;
}

// The server is declared last and so released first, before the streams, the log and the directory
// it was given.
struct Fuji {
  TempDir dir;
  std::shared_ptr<testing::QueueReader> in = std::make_shared<testing::QueueReader>();
  std::shared_ptr<testing::Sink> sink = std::make_shared<testing::Sink>();
  std::vector<std::string> logs;
  std::shared_ptr<Server> s;

  explicit Fuji(std::string probe = "127.0.0.1") {
    Options o = testing::loopbackOptions(dir.path, &logs);
    o.ProbeAddress = probe;
    s = NewServer(in, sink, o);
  }
  // Runs one command; the bytes it wrote at once.
  Bytes cmd(uint8_t c, const Bytes& args = {}) {
    // The arguments must be queued first, because the handler reads them during the call. The sink
    // is emptied so that the result holds this command's bytes alone.
    in->push(args);
    sink->all.clear();
    EXPECT_FALSE(s->handleFujiPacket(c)) << std::hex << int(c);
    return sink->all;
  }
  // Asking does not change the status, so a test may call this repeatedly; at() throws if nothing
  // was written.
  uint8_t status() { return cmd(0x02).at(0); }
  Bytes resp() { return cmd(0x01); }
  bool logged(const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
};

TEST(FujiCommands, LastResponseAndLastError) {
  Fuji f;
  EXPECT_EQ(f.resp(), Bytes{}) << "empty at start";
  EXPECT_EQ(f.status(), 1);
  EXPECT_EQ(f.cmd(0x00), B({0x01}));
  // An unknown opcode is a handy way to put the status at 144 before the steps that follow.
  f.cmd(0x77);
  EXPECT_TRUE(f.logged("FUJI unhandled cmd 0x77"));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0x00);
  f.cmd(0x01);
  EXPECT_EQ(f.status(), 144) << "0x00 and 0x01 leave the status";
  f.cmd(0xFA);
  EXPECT_EQ(f.resp(), B({0x03}));
  EXPECT_EQ(f.resp(), B({0x03})) << "fetching does not consume";
  f.cmd(0xDB);
  EXPECT_EQ(f.resp(), B({0x03})) << "a command without answer leaves it";
  f.cmd(0xFF);
  EXPECT_TRUE(f.logged("FUJI Reset"));
  EXPECT_EQ(f.resp(), Bytes{});
  const std::pair<uint8_t, Bytes> fixed[] = {
      {0x53, Bytes(4, 0)}, {0xEA, B({1})}, {0xFA, B({3})}, {0xFD, B({1})},
  };
  for (const auto& [c, want] : fixed) {
    // The failure comes first, so that the status of 1 checked below can only be the work of the
    // command under test.
    f.cmd(0x77);
    f.cmd(c);
    EXPECT_EQ(f.resp(), want) << std::hex << int(c);
    EXPECT_EQ(f.status(), 1) << std::hex << int(c);
  }
}

TEST(FujiCommands, AdapterRecord) {
  // The three probes take different ways: an IPv4 source address, an IPv6 one with no IPv4 part,
  // and a text that does not parse. The last two must both end in 10.0.2.15.
  for (const char* probe : {"127.0.0.1", "::1", "not an address"}) {
    Fuji f(probe);
    f.s->cfg.SSID = "home";
    f.cmd(0xC4);
    Bytes rec = f.resp();
    ASSERT_EQ(rec.size(), 249u);
    f.cmd(0xE8);
    EXPECT_EQ(f.resp(), Bytes(rec.begin(), rec.begin() + 140));
    bool loop = std::string(probe) == "127.0.0.1";
    Bytes ip = loop ? B({127, 0, 0, 1}) : B({10, 0, 2, 15});
    Bytes gw = loop ? B({127, 0, 0, 1}) : B({10, 0, 2, 1});
    EXPECT_EQ(str(rec, 0, 33), "home");
    EXPECT_EQ(str(rec, 33, 64), "gloamer");
    EXPECT_EQ(Bytes(rec.begin() + 97, rec.begin() + 101), ip) << probe;
    EXPECT_EQ(Bytes(rec.begin() + 101, rec.begin() + 105), gw);
    EXPECT_EQ(Bytes(rec.begin() + 105, rec.begin() + 109), B({255, 255, 255, 0}));
    EXPECT_EQ(Bytes(rec.begin() + 109, rec.begin() + 113), gw);
    EXPECT_EQ(Bytes(rec.begin() + 113, rec.begin() + 125),
              B({0x02, 0xD1, 0x4A, 0x3C, 0x00, 0x01, 0x02, 0x51, 0x4D, 0x55, 0x4C, 0x00}));
    EXPECT_EQ(str(rec, 125, 15), "gloamer 1.0");
    EXPECT_EQ(str(rec, 140, 16), loop ? "127.0.0.1" : "10.0.2.15");
    EXPECT_EQ(str(rec, 156, 16), loop ? "127.0.0.1" : "10.0.2.1");
    EXPECT_EQ(str(rec, 172, 16), "255.255.255.0");
    EXPECT_EQ(str(rec, 188, 16), loop ? "127.0.0.1" : "10.0.2.1");
    EXPECT_EQ(str(rec, 204, 18), "02:D1:4A:3C:00:01");
    EXPECT_EQ(str(rec, 222, 18), "02:51:4D:55:4C:00");
    // The last text starts at 222 and has 17 characters and a zero, so the record's final nine
    // bytes stay unused.
    EXPECT_EQ(Bytes(rec.begin() + 240, rec.end()), Bytes(9, 0));
  }
}

TEST(FujiCommands, WiFi) {
  Fuji f;
  // A name of blanks is trimmed to nothing and replaced by the default.
  f.cmd(0xFB, text("   ", 33) + text("secret", 64));
  EXPECT_EQ(f.s->cfg.SSID, "simulated");
  // 33 bytes fill the name's field without a zero. The name must end there and not run on into the
  // password behind it.
  Bytes name(33, 'N');
  f.cmd(0xFB, name + text("pass word", 64));
  EXPECT_EQ(f.s->cfg.SSID, std::string(33, 'N'));
  EXPECT_EQ(f.s->cfg.Password, "pass word");
  EXPECT_TRUE(f.logged("FUJI SetSSID -> \"" + std::string(33, 'N') + "\" (simulated WiFi connected)"));
  // The password must not turn up in any line of the log, whichever command wrote it.
  for (const auto& l : f.logs) EXPECT_EQ(l.find("pass word"), std::string::npos) << l;
  f.cmd(0xFC, B({0}));
  // The 33-byte name is cut to 32, which leaves a zero at index 32 before the signal byte at 33.
  EXPECT_EQ(f.resp(), Bytes(32, 'N') + B({0, 214}));
  f.cmd(0xFC, B({1}));
  EXPECT_EQ(f.resp(), Bytes(34, 0));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xFE);
  EXPECT_EQ(f.resp(), Bytes(32, 'N') + B({0}) + text("pass word", 64));
}

TEST(FujiCommands, AppKeys) {
  Fuji f;
  // An empty key is two length bytes and 64 bytes of content, all zero.
  Bytes none(66, 0);
  f.cmd(0xDD);
  EXPECT_EQ(f.resp(), none);
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xDC, B({0xAB, 0x12, 0x03, 0xFE, 0x01, 0x00}));
  f.cmd(0xDD);
  EXPECT_EQ(f.resp(), none) << "a missing file is an empty key";
  EXPECT_EQ(f.status(), 1);
  f.cmd(0xDD);
  EXPECT_EQ(f.status(), 144) << "a read closes the key";

  std::string content;
  // 100 bytes are more than a key holds, so the answer must report 0x0040 and carry the first 64.
  for (int i = 0; i < 100; i++) content += static_cast<char>('a' + i % 26);
  f.dir.write("appkeys/appkey-AB12-03-FE", content);
  f.cmd(0xDC, B({0xAB, 0x12, 0x03, 0xFE, 0x02, 0x00}));
  f.cmd(0xDD);
  Bytes want = B({0x00, 0x40});
  want.insert(want.end(), content.begin(), content.begin() + 64);
  EXPECT_EQ(f.resp(), want);

  Bytes data(64, 'z');
  // The write is refused, yet its 66 bytes must be consumed; otherwise the 0xDC that follows would
  // read them as its own arguments.
  f.cmd(0xDE, B({0x01, 0x2C}) + data);
  EXPECT_EQ(f.status(), 144) << "no key open";
  f.cmd(0xDC, B({0x00, 0x01, 0x02, 0x03, 0x00, 0x00}));
  // The length 0x012C claims 300 bytes where 64 were sent, and only those 64 may reach the file.
  f.cmd(0xDE, B({0x01, 0x2C}) + data);
  EXPECT_EQ(f.status(), 1);
  EXPECT_EQ(f.dir.read("appkeys/appkey-0001-02-03"), std::string(64, 'z'));
  struct stat st;
  ASSERT_EQ(stat((f.dir / "appkeys/appkey-0001-02-03").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  f.cmd(0xDC, B({0x00, 0x01, 0x02, 0x03, 0x00, 0x00}));
  // Three bytes over a file of 64: without the truncation, 61 old ones would remain behind them.
  f.cmd(0xDE, B({0x00, 0x03}) + data);
  EXPECT_EQ(f.dir.read("appkeys/appkey-0001-02-03"), "zzz") << "a write replaces the whole key";
}

// Whatever sits at a key's name, a read never goes through it nor waits on
// it: the key is empty and closed. A write to it fails and leaves it standing.
TEST(FujiCommands, AppKeysThatAreNotRegularFiles) {
  const std::string key = "appkeys/appkey-1234-01-02";
  const Bytes open = B({0x12, 0x34, 0x01, 0x02, 0x01, 0x00});
  // Each case places something else at the key's name; kind is the file type that must still be
  // there after the read and the write.
  const struct {
    const char* name;
    std::function<void(const std::string& at, const std::string& outside)> make;
    mode_t kind;
  } cases[] = {
      {"link to a file", [](auto& at, auto& out) { std::filesystem::create_symlink(out, at); }, S_IFLNK},
      {"link to nowhere", [](auto& at, auto& out) { std::filesystem::create_symlink(out + ".gone", at); }, S_IFLNK},
      {"fifo", [](auto& at, auto&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, S_IFIFO},
      {"directory", [](auto& at, auto&) { std::filesystem::create_directory(at); }, S_IFDIR},
  };
  for (const auto& c : cases) {
    Fuji f;
    TempDir other;
    const std::string secret(40, 's');
    // Stands outside the server's directory as the target of the first link, so a read or write
    // through that link would show.
    other.write("secret", secret);
    std::filesystem::create_directories(f.dir / "appkeys");
    c.make(f.dir / key, other / "secret");

    f.cmd(0xDC, open);
    f.cmd(0xDD);
    // The read reports success with an empty key, just as for a missing file; only the write below
    // reports a failure.
    EXPECT_EQ(f.status(), 1) << c.name;
    EXPECT_EQ(f.resp(), Bytes(66, 0)) << c.name << ": an empty key";
    f.cmd(0xDD);
    EXPECT_EQ(f.status(), 144) << c.name << ": the read closed the key";

    f.cmd(0xDC, open);
    f.cmd(0xDE, B({0x00, 0x05}) + text("EVIL!", 64));
    EXPECT_EQ(f.status(), 144) << c.name;
    EXPECT_EQ(other.read("secret"), secret) << c.name;
    // For the link to nowhere, a write that followed it would have created this target.
    EXPECT_FALSE(std::filesystem::exists(other / "secret.gone")) << c.name;
    struct stat st;
    // lstat looks at the link itself, where stat would follow it and fail on the one without a
    // target.
    ASSERT_EQ(::lstat((f.dir / key).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & S_IFMT, c.kind) << c.name;
  }
}

TEST(FujiCommands, RandomAndGUID) {
  Fuji f;
  f.cmd(0xBB);
  Bytes a = f.resp();
  f.cmd(0xBB);
  Bytes b = f.resp();
  // 36 characters of text and the closing zero.
  ASSERT_EQ(a.size(), 37u);
  EXPECT_EQ(a.back(), 0);
  std::string g(a.begin(), a.end() - 1);
  EXPECT_TRUE(RE2::FullMatch(g, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")) << g;
  EXPECT_NE(a, b);
  f.cmd(0xD3);
  EXPECT_EQ(f.resp().size(), 4u);
}

TEST(FujiCommands, HostSlotsAndPrefixes) {
  Fuji f;
  Bytes table;
  // Slot 3 gets a name that fills all 32 bytes and so has no closing zero.
  for (int i = 0; i < 8; i++) table = table + text(i == 3 ? std::string(32, 'H') : "host" + std::to_string(i), 32);
  f.cmd(0xF3, table);
  EXPECT_EQ(f.s->cfg.HostSlots[3], std::string(32, 'H'));
  f.cmd(0xF4);
  Bytes got = f.resp();
  ASSERT_EQ(got.size(), 256u);
  // All 32 characters are stored, but the answer keeps its last byte for the zero and shows 31.
  EXPECT_EQ(str(got, 32 * 3, 32), std::string(31, 'H'));
  EXPECT_EQ(got[32 * 3 + 31], 0);
  EXPECT_EQ(str(got, 32 * 7, 32), "host7");

  f.cmd(0xE1, B({2}) + text("/games/", 256));
  f.cmd(0xE0, B({2}));
  EXPECT_EQ(f.resp(), text("/games/", 256));
  // Slot 8 is the first one out of range. Its 257 argument bytes must be consumed all the same for
  // the next command to work.
  f.cmd(0xE1, B({8}) + text("x", 256));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xE0, B({8}));
  EXPECT_EQ(f.resp(), Bytes(256, 0));
  EXPECT_EQ(f.status(), 144);
}

TEST(FujiCommands, DeviceSlotTable) {
  Fuji f;
  // One record of the table is 38 bytes: host slot, mode and a 36-byte name.
  auto record = [](int host, int mode, std::string_view name) { return B({host, mode}) + text(name, 36); };
  f.s->cfg.DeviceSlots[0] = {0, 1, "disks/GAME.DSK"};
  f.s->cfg.DeviceSlots[1] = {0, 1, "disks/GAME.DSK"};
  f.s->cfg.DeviceSlots[2] = {0, 1, "keep.dsk"};
  // The records cover four outcomes. Slot 0 sends back the last element of its stored path, so the
  // longer path stays, and mode 7 is cut to 3. Slot 1 sends another name, which replaces the path.
  // Slot 2 loses its name because of host slot 255, and slot 3 because the name is empty.
  f.cmd(0xF1, record(0, 0x07, "GAME.DSK") + record(1, 2, "OTHER.DSK") + record(255, 1, "keep.dsk") +
                  record(3, 1, ""));
  const deviceSlotState want[] = {{0, 3, "disks/GAME.DSK"}, {1, 2, "OTHER.DSK"}, {255, 1, ""}, {3, 1, ""}};
  for (int i = 0; i < 4; i++) {
    EXPECT_EQ(f.s->cfg.DeviceSlots[i].HostSlot, want[i].HostSlot) << i;
    EXPECT_EQ(f.s->cfg.DeviceSlots[i].Mode, want[i].Mode) << i;
    EXPECT_EQ(f.s->cfg.DeviceSlots[i].Filename, want[i].Filename) << i;
  }

  // Host slot 0 serves the sd directory, so the path "a/b.dsk" names this file.
  f.dir.write("sd/a/b.dsk", std::string(256, 'b'));
  f.cmd(0xE2, B({0, 0, 0xFF}) + text("a/b.dsk", 256));
  EXPECT_EQ(f.s->cfg.DeviceSlots[0].Mode, 3);
  f.cmd(0xF8, B({0, 0}));
  EXPECT_EQ(f.status(), 1);
  // Backslashes must split the path like slashes do, and the 40 characters of the last element
  // must be cut to 35.
  f.s->cfg.DeviceSlots[1].Filename = "dir\\sub\\" + std::string(40, 'L');
  f.cmd(0xF2);
  Bytes t = f.resp();
  ASSERT_EQ(t.size(), 152u);
  // 0x43 is mode 3 with the mounted flag 0x40 added.
  EXPECT_EQ(Bytes(t.begin(), t.begin() + 38), record(0, 0x43, "b.dsk"));
  EXPECT_EQ(Bytes(t.begin() + 38, t.begin() + 76), record(1, 2, std::string(35, 'L')));
  EXPECT_EQ(Bytes(t.begin() + 76, t.begin() + 114), record(255, 1, ""));

  f.cmd(0xE2, B({0, 0, 1}) + Bytes(256, 0));
  EXPECT_EQ(f.s->cfg.DeviceSlots[0].HostSlot, 255) << "an empty path clears the slot";
  EXPECT_NE(f.s->diskAt(0), nullptr) << "nothing is unmounted";
  // Device slot 4 and host slot 8 are each one past the last valid number.
  for (const Bytes& bad : {B({4, 0, 1}), B({0, 8, 1})}) {
    f.cmd(0xE2, bad + text("x.dsk", 256));
    EXPECT_EQ(f.status(), 144);
  }
  f.cmd(0xE9, B({0}));
  EXPECT_EQ(f.s->diskAt(0), nullptr);
  f.cmd(0xE9, B({4}));
  EXPECT_EQ(f.status(), 144);

  f.cmd(0xDA, B({1}));
  // Unlike the table of 0xF2, this answer holds the whole stored path with its backslashes
  // unchanged.
  EXPECT_EQ(f.resp(), text("dir\\sub\\" + std::string(40, 'L'), 256));
  f.cmd(0xA1);
  EXPECT_EQ(f.resp(), text("dir\\sub\\" + std::string(40, 'L'), 256));
  f.cmd(0xDA, B({4}));
  EXPECT_EQ(f.resp(), Bytes(256, 0));
  EXPECT_EQ(f.status(), 144);
}

TEST(FujiCommands, MountAllStopsAtTheFirstFailure) {
  Fuji f;
  f.dir.write("sd/ok.dsk", std::string(256, 'o'));
  f.s->cfg.DeviceSlots[0] = {0, 1, "ok.dsk"};
  f.s->cfg.DeviceSlots[1] = {255, 1, "skipped.dsk"};
  f.s->cfg.DeviceSlots[2] = {0, 1, "missing.dsk"};
  f.s->cfg.DeviceSlots[3] = {0, 1, "ok.dsk"};
  // Slot 0 mounts, slot 1 is skipped for its host slot 255, slot 2 fails on the missing file, and
  // slot 3 is not reached.
  f.cmd(0xD7);
  EXPECT_EQ(f.status(), 144);
  EXPECT_NE(f.s->diskAt(0), nullptr);
  EXPECT_EQ(f.s->diskAt(3), nullptr);
  // A cleared slot is skipped, so the second run gets as far as slot 3.
  f.s->cfg.DeviceSlots[2] = {};
  f.cmd(0xD7);
  EXPECT_EQ(f.status(), 1);
  EXPECT_NE(f.s->diskAt(3), nullptr);
  f.cmd(0xF8, B({1, 0}));
  EXPECT_EQ(f.status(), 144);
  EXPECT_TRUE(f.logged("FUJI MountImage error: device slot 1 unconfigured"));
  f.cmd(0xF9, B({2}));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xF9, B({0}));
  EXPECT_EQ(f.status(), 1);
  f.cmd(0xE6, B({0}));
  EXPECT_EQ(f.status(), 1);
  // Unmounting the host slot takes the disk mounted from it along.
  EXPECT_EQ(f.s->diskAt(0), nullptr);
  f.cmd(0xE6, B({8}));
  EXPECT_EQ(f.status(), 144);
}

TEST(FujiCommands, DirectoryWalk) {
  Fuji f;
  f.dir.write("sd/b.dsk", "1");
  f.dir.write("sd/a.dsk", "1");
  f.dir.write("sd/c.txt", "1");
  f.cmd(0xF6, B({10, 0}));
  EXPECT_EQ(f.status(), 144) << "no directory open";
  f.cmd(0xE5);
  EXPECT_EQ(f.status(), 144);

  // The length is given because the literal contains a zero: one byte of path, the zero, then five
  // bytes of pattern.
  f.cmd(0xF7, B({0}) + text(std::string("/\0*.dsk", 7), 256));
  EXPECT_EQ(f.status(), 1);
  // The files were written in the order b, a, c; the listing comes back sorted, and the pattern
  // leaves out c.txt.
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.resp(), text("a.dsk", 6));
  f.cmd(0xE5);
  EXPECT_EQ(f.resp(), B({0, 1}));
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.resp(), text("b.dsk", 6));
  // Past the last entry the size asked for shapes the end marker: one byte has no room for it, and
  // larger answers are padded with zeros. Asking again gives the end again.
  for (const auto& [n, want] : std::vector<std::pair<int, Bytes>>{
           {1, B({0})}, {2, B({0x7F, 0x7F})}, {5, B({0x7F, 0x7F, 0, 0, 0})}}) {
    f.cmd(0xF6, B({n, 0}));
    EXPECT_EQ(f.resp(), want) << n;
    EXPECT_EQ(f.status(), 1);
  }
  f.cmd(0xF6, B({0, 0}));
  EXPECT_EQ(f.status(), 144);
  EXPECT_EQ(f.resp(), B({0x7F, 0x7F, 0, 0, 0})) << "left unchanged";

  f.cmd(0xE4, B({0, 2}));
  // With two entries, position 2 is the end and position 3 is beyond it.
  EXPECT_EQ(f.status(), 1) << "the end is a valid position";
  f.cmd(0xE4, B({0, 3}));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xE4, B({0, 1}));
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.resp(), text("b.dsk", 6));

  f.cmd(0xF7, B({0}) + text("", 256));
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.resp(), text("a.dsk", 6)) << "an empty path lists the card, all files";
  f.cmd(0xF5);
  f.cmd(0xE5);
  EXPECT_EQ(f.status(), 144);

  // No zero in the field: all 256 bytes are the path, no pattern.
  std::string longPath(256, 'p');
  f.cmd(0xF7, B({0}) + text(longPath, 256));
  EXPECT_EQ(f.status(), 144);
  EXPECT_EQ(f.logs.back().rfind("FUJI OpenDir hs=0 path=\"" + longPath + "\" error: ", 0), 0u) << f.logs.back();
  // A zero at index 253 leaves no room for a pattern.
  f.cmd(0xF7, B({0}) + text(std::string(253, '/') + std::string("\0zzz", 4), 256));
  // 253 slashes still name the top directory. Had "zzz" been taken as a pattern, a.dsk would not
  // be listed next.
  EXPECT_EQ(f.status(), 1);
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.resp(), text("a.dsk", 6));
  f.cmd(0xF7, B({9}) + text("/", 256));
  EXPECT_EQ(f.status(), 144);
  f.cmd(0xF6, B({6, 0}));
  EXPECT_EQ(f.status(), 144) << "a failed open closes the listing";
}

// A command whose arguments end early must return an error and leave the configuration and its
// file untouched.
TEST(FujiCommands, ArgumentsCutShortEndTheCommandAndChangeNothing) {
  Fuji f;
  // Ten bytes arrive where 0xFB needs 97.
  f.in->push(text("short", 10));
  EXPECT_TRUE(f.s->handleFujiPacket(0xFB));
  EXPECT_EQ(f.s->cfg.SSID, "simulated");
  EXPECT_FALSE(std::filesystem::exists(f.dir / "config.json"));
  f.in->push(B({0, 0, 1}));
  EXPECT_TRUE(f.s->handleFujiPacket(0xE7));
  // Every argument byte is itself a valid opcode, 0xE2, but the command must swallow them all as
  // data and write nothing.
  EXPECT_EQ(f.cmd(0xE7, Bytes(261, 0xE2)), Bytes{});
  EXPECT_EQ(f.status(), 144);
}

}  // namespace
}  // namespace gloamer
