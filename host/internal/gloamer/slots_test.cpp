/*
 * Runs the slot, local card, pattern and directory entry code against real files in temporary
 * directories. Most tests build an SD fixture, which owns such a directory and a server whose
 * state lives in it, then fill in a device slot, mount it and look at the error text, the disk or
 * the log. The pattern and entry tests call plain functions with tables of input and expected
 * output. Within a test the server is shared by all its cases, so slots and files carry over from
 * one to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "core/strings.h"
#include "gloamer/local_disk.h"
#include "gloamer/server.h"
#include "gloamer/test_streams.h"

namespace gloamer {
namespace {

using core::Bytes;
using testing::B;
using testing::TempDir;
using testing::operator+;

// The guest's side is an empty script and a sink, so the tests drive the server by calling its
// methods directly. Host slot 0 is used as the local card without being set in the tests. The
// members' order matters: dir and logs are built before the constructor hands them to the server,
// and outlive the fixture's own reference to it.
struct SD {
  TempDir dir;
  std::vector<std::string> logs;
  std::shared_ptr<Server> s;
  SD() {
    s = NewServer(std::make_shared<testing::ScriptReader>(std::vector<Bytes>{}), std::make_shared<testing::Sink>(),
                  testing::loopbackOptions(dir.path, &logs));
  }
  // Only writes the configuration. Nothing is opened until mountError is called.
  void slot(int d, uint8_t host, uint8_t mode, std::string file) { s->cfg.DeviceSlots[d] = {host, mode, file}; }
  // Success gives the empty string, so one string comparison covers both outcomes and a failure
  // prints its message.
  std::string mountError(int d, uint8_t mode) {
    auto e = s->mountDeviceSlot(d, mode);
    return e ? e.Message() : "";
  }
  std::string root() const { return dir / "sd"; }
};

TEST(LocalSD, HostNames) {
  for (const char* n : {"SD", " sd ", "Local", "\tLOCAL\n", "sD"}) EXPECT_TRUE(isLocalSDHost(n)) << n;
  for (const char* n : {"SDX", "", "L OCAL", "tnfs://sd"}) EXPECT_FALSE(isLocalSDHost(n)) << n;
}

TEST(LocalSD, PathsStayBeneathTheRoot) {
  SD sd;
  // The second value is what follows the root. A leading slash means the card's root, not the
  // machine's, and "..x" is an ordinary name that merely starts with two dots.
  const std::pair<const char*, const char*> ok[] = {
      {"", ""},
      {"/", ""},
      {"/games/../demo.dsk", "/demo.dsk"},
      {"a/./b//c/", "/a/b/c"},
      {"..x/y", "/..x/y"},
  };
  for (const auto& [in, want] : ok) {
    auto p = sd.s->safeLocalSDPath(in);
    ASSERT_TRUE(p.ok()) << in;
    EXPECT_EQ(p.value(), sd.root() + want) << in;
  }
  // The last path goes down one level and up two, so it leaves the root although it starts inside
  // it.
  for (const char* in : {"../outside.dsk", "/../../etc/passwd", "a/../../b"}) {
    auto p = sd.s->safeLocalSDPath(in);
    ASSERT_FALSE(p.ok()) << in;
    EXPECT_EQ(p.error().Message(), "path escapes SD root") << in;
  }
}

TEST(LocalSD, ReadsAnImageSectorBySector) {
  SD sd;
  std::string img;
  // Five full sectors and 17 bytes more. The values repeat every 251 bytes rather than every 256,
  // so neighbouring sectors differ and a sector read from the wrong offset is noticed.
  for (int i = 0; i < 256 * 5 + 17; i++) img += static_cast<char>(i * 31 % 251);
  sd.dir.write("sd/games/demo.dsk", img);
  sd.slot(2, 0, 0, "games/demo.dsk");
  ASSERT_EQ(sd.mountError(2, 0), "");
  auto d = sd.s->diskAt(2);
  ASSERT_TRUE(d);
  std::string back;
  for (uint32_t lsn = 0;; lsn++) {
    auto r = d->ReadSector(lsn);
    // Reading past the end is the only way out of the loop; any other code than codeOK fails the
    // test.
    if (r.code == codeEOF) break;
    ASSERT_EQ(r.code, codeOK) << lsn;
    back.append(r.data.begin(), r.data.end());
  }
  EXPECT_EQ(back.substr(0, img.size()), img);
  // 1297 bytes of image need 6 sectors, 1536 bytes, so the last 239 must be zeros.
  EXPECT_EQ(back.size(), 256u * 6) << "the partial last sector is padded";
  EXPECT_EQ(back.substr(img.size()), std::string(back.size() - img.size(), '\0'));
  EXPECT_EQ(sd.s->cfg.DeviceSlots[2].Mode, 1) << "mode 0 over stored 0 is read-only";
  // The refused write must show in the code and also leave the file as it was.
  EXPECT_EQ(d->WriteSector(0, std::span<const uint8_t, 256>(reinterpret_cast<const uint8_t*>(img.data()), 256)),
            codeWrite);
  EXPECT_EQ(sd.dir.read("sd/games/demo.dsk"), img);
  EXPECT_NE(std::find(sd.logs.begin(), sd.logs.end(),
                      "FUJI MountImage slot=2 host=0 (SD) file=\"games/demo.dsk\" rw=false"),
            sd.logs.end());
  // The second Close must do no harm, and a closed disk that is still referenced answers reads
  // with an error code.
  d->Close();
  d->Close();
  EXPECT_EQ(d->ReadSector(0).code, codeRead);
}

TEST(LocalSD, RefusesPathsAndLinksLeavingTheRoot) {
  SD sd;
  TempDir outside;
  outside.write("x.dsk", std::string(512, 'o'));
  outside.write("sub/y.dsk", std::string(512, 'o'));
  // Made by hand, since the links are placed in it before the first mount would create it.
  std::filesystem::create_directories(sd.root());
  std::filesystem::create_symlink(outside / "x.dsk", sd.root() + "/link.dsk");
  std::filesystem::create_symlink(outside / "sub", sd.root() + "/linkdir");
  // The first path is refused by its text alone. The other two look harmless as text and fail only
  // at the open: once with the link as the last part, once with a link on the way.
  const std::pair<const char*, const char*> cases[] = {
      {"../x.dsk", "path escapes SD root"},
      {"link.dsk", "open " /* then the path */},
      {"linkdir/y.dsk", "open "},
  };
  for (const auto& [file, msg] : cases) {
    // Both modes are tried because reading and writing use different open flags.
    for (uint8_t mode : {1, 3}) {
      sd.slot(0, 0, mode, file);
      std::string err = sd.mountError(0, mode);
      EXPECT_TRUE(core::StartsWith(err, msg)) << file << ": " << err;
      EXPECT_EQ(sd.s->diskAt(0), nullptr);
    }
  }
  // No attempt, the read-write ones included, may have touched the target.
  EXPECT_EQ(outside.read("x.dsk"), std::string(512, 'o'));
}

// Puts different kinds of file under one name. A plain read-only open of a fifo would wait for a
// writer, so the mount also has to come back at all.
TEST(LocalSD, AnImageIsOnlyARegularFile) {
  SD sd;
  std::filesystem::create_directories(sd.root());
  const std::string at = sd.root() + "/odd.dsk";
  // The two directory cases differ in their message because opening a directory for writing
  // already fails in the system call, while opening it for reading succeeds and the type has to be
  // refused afterwards.
  const struct {
    const char* name;
    std::function<bool()> make;  // false: cannot be made here
    uint8_t mode;
    const char* why;
  } cases[] = {
      {"fifo", [&] { return ::mkfifo(at.c_str(), 0600) == 0; }, 1, "not a regular file"},
      {"fifo read-write", [&] { return ::mkfifo(at.c_str(), 0600) == 0; }, 3, "not a regular file"},
      {"device", [&] { return ::mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0; }, 3, "not a regular file"},
      {"directory", [&] { return std::filesystem::create_directory(at); }, 1, "not a regular file"},
      {"directory read-write", [&] { return std::filesystem::create_directory(at); }, 3, "Is a directory"},
  };
  for (const auto& c : cases) {
    // The cases share one path, so the previous file goes first; removing a missing one is no
    // error.
    std::filesystem::remove(at);
    if (!c.make()) continue;  // a device node needs root
    sd.slot(0, 0, c.mode, "odd.dsk");
    EXPECT_EQ(sd.mountError(0, c.mode), "open " + at + ": " + c.why) << c.name;
    EXPECT_EQ(sd.s->diskAt(0), nullptr) << c.name;
  }
}

TEST(LocalSD, ModesAndFailedRemounts) {
  SD sd;
  sd.dir.write("sd/a.dsk", std::string(256, 'a'));
  // Given 0 falls back to the stored mode, and to 1 when that is 0 too. Otherwise the given mode
  // decides: 1 over stored 3 is read-only, 2 over stored 1 is writable. Of 0x43 only the low two
  // bits are kept, which gives 3.
  struct Case {
    uint8_t stored, given;
    bool writable;
    uint8_t kept;
  } cases[] = {
      {0, 0, false, 1}, {3, 0, true, 3}, {2, 0, true, 2}, {1, 2, true, 2}, {3, 1, false, 1}, {0, 0x43, true, 3},
  };
  for (const auto& c : cases) {
    sd.slot(0, 0, c.stored, "a.dsk");
    ASSERT_EQ(sd.mountError(0, c.given), "");
    Bytes data(256, 'b');
    // Writability is tested by writing, not by asking the disk.
    uint8_t code = sd.s->diskAt(0)->WriteSector(0, std::span<const uint8_t, 256>(data.data(), 256));
    EXPECT_EQ(code, c.writable ? codeOK : codeWrite) << int(c.stored) << "/" << int(c.given);
    EXPECT_EQ(sd.s->cfg.DeviceSlots[0].Mode, c.kept);
  }
  // A failed mount leaves the drive empty, also when it held an image.
  sd.slot(0, 0, 1, "missing.dsk");
  EXPECT_TRUE(core::StartsWith(sd.mountError(0, 1), "open "));
  EXPECT_EQ(sd.s->diskAt(0), nullptr);
}

TEST(Slots, MountErrors) {
  SD sd;
  sd.s->cfg.HostSlots[2] = "  ";
  // Follows the order of the checks: device slot number, then host number and file name, then the
  // host's own name. A file name of blanks counts as empty, as does the blank host slot 2.
  const struct {
    int slot;
    uint8_t host;
    const char* file;
    const char* msg;
  } cases[] = {
      {4, 0, "a.dsk", "invalid device slot 4"},
      {1, 255, "a.dsk", "device slot 1 unconfigured"},
      {1, 0, "  ", "device slot 1 unconfigured"},
      {1, 2, "a.dsk", "host slot 2 is empty"},
  };
  for (const auto& c : cases) {
    // Slot 4 lies past the end of the table, so it must not be written to.
    if (c.slot < 4) sd.slot(c.slot, c.host, 1, c.file);
    EXPECT_EQ(sd.mountError(c.slot, 1), c.msg);
  }
  EXPECT_EQ(sd.s->mountHostSlot(8).Message(), "invalid host slot 8");
  EXPECT_EQ(sd.s->unmountHostSlot(9).Message(), "invalid host slot 9");
}

TEST(Slots, TheMountLineShowsTheGuestsNamesEscaped) {
  SD sd;
  // Surrounding white space still names the card; the CR LF must not end the line.
  sd.s->cfg.HostSlots[2] = "\tSD\r\n";
  sd.dir.write("sd/a\x1b.dsk", std::string(256, 'a'));
  sd.slot(0, 2, 1, "a\x1b.dsk");
  ASSERT_EQ(sd.mountError(0, 1), "");
  // The host name is recognised in its trimmed form but logged as stored, with each control
  // character escaped once. It has to be the last line, so saving the configuration just before
  // must add nothing after it.
  EXPECT_EQ(sd.logs.back(), "FUJI MountImage slot=0 host=2 (\\x09SD\\x0d\\x0a) file=\"a\\x1b.dsk\" rw=false");
}

// Both host slots name the same card, so the drives must be told apart by their host slot number
// and not by the host's name.
TEST(Slots, UnmountingAHostEmptiesOnlyItsDrives) {
  SD sd;
  sd.s->cfg.HostSlots[1] = "local";
  sd.dir.write("sd/a.dsk", std::string(256, 'a'));
  sd.slot(0, 1, 1, "a.dsk");
  sd.slot(1, 0, 1, "a.dsk");
  sd.slot(3, 1, 1, "a.dsk");
  // Mode 0 takes the stored 1.
  for (int d : {0, 1, 3}) ASSERT_EQ(sd.mountError(d, 0), "");
  EXPECT_FALSE(sd.s->unmountHostSlot(1));
  EXPECT_EQ(sd.s->diskAt(0), nullptr);
  EXPECT_NE(sd.s->diskAt(1), nullptr);
  EXPECT_EQ(sd.s->diskAt(3), nullptr);
  // The configuration outlives the unmount, so the drive can be mounted again without being set up
  // anew.
  EXPECT_EQ(sd.s->cfg.DeviceSlots[3].Filename, "a.dsk");
  EXPECT_EQ(sd.s->cfg.DeviceSlots[3].HostSlot, 1);
}

// The slash marks directories, so a single comparison checks names, types and order.
std::vector<std::string> names(const std::vector<DirItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.Name + (i.IsDir ? "/" : ""));
  return out;
}

TEST(Slots, ListsTheLocalCard) {
  SD sd;
  for (const char* f : {"game.dsk", "Alpha.DSK", "game.txt", ".hidden.dsk", "zeta.dsk", "sub/inner.dsk"})
    sd.dir.write(std::string("sd/") + f, "12345");
  std::filesystem::create_directories(sd.root() + "/Beta");
  std::filesystem::create_directories(sd.root() + "/.git");
  using V = std::vector<std::string>;
  // Directories come first and ignore the pattern, so even the malformed "[" lists both of them
  // and no file. Names starting with a dot never appear, and "*.DSK" finds "game.dsk" because case
  // is ignored.
  const struct {
    const char* path;
    const char* pattern;
    V want;
  } cases[] = {
      {"", "", V{"Beta/", "sub/", "Alpha.DSK", "game.dsk", "game.txt", "zeta.dsk"}},
      {"/", "*.DSK", V{"Beta/", "sub/", "Alpha.DSK", "game.dsk", "zeta.dsk"}},
      {"/", "g?me.*", V{"Beta/", "sub/", "game.dsk", "game.txt"}},
      {"/", "[", V{"Beta/", "sub/"}},
      {"sub", "", V{"inner.dsk"}},
      {"/x/../sub/", "*", V{"inner.dsk"}},
  };
  for (const auto& c : cases) {
    auto items = sd.s->listHostDirectory(0, c.path, c.pattern);
    ASSERT_TRUE(items.ok()) << c.path << " " << items.error().Message();
    EXPECT_EQ(names(items.value()), c.want) << c.path << " " << c.pattern;
  }
  auto items = sd.s->listHostDirectory(0, "/", "game.dsk");
  ASSERT_TRUE(items.ok());
  // The two directories and the one match, which therefore stands at index 2 with the 5 bytes
  // written above.
  ASSERT_EQ(items.value().size(), 3u);
  EXPECT_EQ(items.value()[2].Size, 5u);
  EXPECT_TRUE(items.value()[2].ModTime.has_value());
  EXPECT_EQ(sd.s->listHostDirectory(0, "../", "").error().Message(), "path escapes SD root");
  EXPECT_FALSE(sd.s->listHostDirectory(0, "nothere", "").ok());
  EXPECT_EQ(sd.s->listHostDirectory(9, "/", "").error().Message(), "invalid host slot 9");
}

TEST(Patterns, ShellStyle) {
  // "!" does not negate a class, so "[!a]" matches "!" itself. A star stops at "/". Malformed
  // patterns match nothing: an unclosed "[", a "]" as the first member, a trailing backslash or a
  // range without its end.
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"*.dsk", "GAME.DSK", true},   {"*.DSK", "game.txt", false}, {"g?me", "game", true},
      {"g?me", "gme", false},        {"[a-c]*", "Beta", true},     {"[^a-c]*", "beta", false},
      {"[!a]", "!", true},           {"\\*", "*", true},           {"\\*", "a", false},
      {"*", "a/b", false},           {"[", "[", false},            {"a[", "a", false},
      {"[]a]", "]", false},          {"x\\", "x", false},          {"[a-]", "a", false},
      {"", "", true},                {"", "a", false},             {"*x*", "abxcd", true},
  };
  for (const auto& c : cases) EXPECT_EQ(patternMatches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(DirEntries, GuestLayout) {
  auto t = std::chrono::system_clock::from_time_t(0);
  std::tm want{};
  std::time_t tt = 1700000000;
  localtime_r(&tt, &want);
  // n is the exact length of the result. The header takes 13 bytes and the name needs at least 2,
  // so flag 0x80 has an effect from 15 on and is ignored at 14. A name is cut to leave room for
  // its final zero, and a directory's also for its slash: "GAMES" in 4 bytes becomes "GA/" and a
  // zero.
  const struct {
    const char* name;
    DirItem item;
    int n;
    uint8_t flags;
    Bytes out;
  } cases[] = {
      {"no room", {"AB", false, 0, t}, 0, 0, {}},
      {"file in 15 with header", {"AB", false, 0x01020304, t}, 15, 0x80, {}},
      {"14: no header", {"AB", false, 0, t}, 14, 0x80, Bytes{'A', 'B'} + Bytes(12, 0)},
      {"dir in 8", {"GAMES", true, 0, t}, 8, 0, Bytes{'G', 'A', 'M', 'E', 'S', '/', 0, 0}},
      {"dir cut", {"GAMES", true, 0, t}, 4, 0, Bytes{'G', 'A', '/', 0}},
      {"dir in 2", {"GAMES", true, 0, t}, 2, 0, Bytes{'/', 0}},
      {"file cut", {"ABCDEF", false, 0, t}, 4, 0, Bytes{'A', 'B', 'C', 0}},
      {"file exact", {"ABC", false, 0, t}, 4, 0, Bytes{'A', 'B', 'C', 0}},
      {"file in 1", {"ABC", false, 0, t}, 1, 0, Bytes{0}},
  };
  for (const auto& c : cases) {
    Bytes got = formatCoCoDirEntry(c.item, c.n, c.flags);
    // The time bytes are left out here; the size must come high byte first, and "AB" is cut to
    // "A".
    if (c.out.empty() && c.n == 15) {
      ASSERT_EQ(got.size(), 15u);
      EXPECT_EQ(Bytes(got.begin() + 6, got.end()), B({1, 2, 3, 4, 0, 2, 0, 'A', 0}));
      continue;
    }
    EXPECT_EQ(got, c.out) << c.name;
  }
  DirItem d{"DIR", true, 7, std::chrono::system_clock::from_time_t(tt)};
  Bytes h = formatCoCoDirEntry(d, 20, 0x80);
  // The expected time is taken from localtime_r, so the test holds in any time zone. tm_year
  // counts from 1900 and the header from 2000, so 123 becomes 23.
  EXPECT_EQ(Bytes(h.begin(), h.begin() + 13),
            B({want.tm_year - 100, want.tm_mon + 1, want.tm_mday, want.tm_hour, want.tm_min, want.tm_sec, 0, 0,
                   0, 7, 1, 0, 0}));
  EXPECT_EQ(Bytes(h.begin() + 13, h.end()), Bytes({'D', 'I', 'R', '/', 0, 0, 0}));
  // One year after the epoch would give a negative year byte; it must be 0 instead.
  EXPECT_EQ(formatCoCoDirEntry(DirItem{"A", false, 0, std::chrono::system_clock::from_time_t(86400 * 365)}, 15,
                               0x80)[0],
            0)
      << "years before 2000";
}

}  // namespace
}  // namespace gloamer
