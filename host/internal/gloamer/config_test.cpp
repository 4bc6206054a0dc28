/*
 * Tests the saved settings and the state directory around them by running whole servers over
 * temporary directories, then looking at the files, the server's fields and its log. Guest
 * commands are driven through an in-memory reader, and their arguments have to be queued before
 * the command is handled. A restart is played by building another server on the same directory,
 * since the record is loaded while a server is built. The table of commands is shared by the state
 * directory tests, which remove, block or re-mode the directory and then run each command against
 * it. Cases that give files to another user run only as root.
 */
#include "gloamer/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>

#include "gloamer/server.h"
#include "gloamer/test_streams.h"

namespace gloamer {
namespace {

using core::Bytes;
using testing::B;
using testing::TempDir;
using testing::operator+;

// Two calls on one directory stand for a restart. Without a reader the server gets an empty queue,
// which is enough for tests that only look at cfg or save directly. The TNFS host is set here so
// that slot 1 of the default host table has a known value.
std::shared_ptr<Server> serverIn(const std::string& dir, std::shared_ptr<core::Reader> in = nullptr) {
  Options o = testing::loopbackOptions(dir);
  o.DefaultTNFSHost = "127.0.0.2";
  if (!in) in = std::make_shared<testing::QueueReader>();
  return NewServer(in, std::make_shared<testing::Sink>(), o);
}

// The commands take fixed-width arguments, such as 33 bytes for the SSID and 64 for the pass
// phrase, so each string has to be brought to its full width before it is queued.
Bytes field(std::string_view s, size_t n) { return testing::padded(s, n); }

// Gives the permission bits alone, without the file type. A path that cannot be looked at gives 0,
// so a missing file fails the comparison with the expected mode instead of ending the test. stat
// follows links, so for a link the answer is about its target.
unsigned modeOf(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// What Python's json module makes of the same data, indented by two.
std::string pythonRedump(const std::string& path) {
  std::string cmd = "/usr/bin/python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                    "indent=2, ensure_ascii=False))' " +
                    path;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(Config, DefaultsInAFreshDirectory) {
  TempDir top;
  const std::string dir = top / "a/b";  // missing parents are made
  // Under umask 002 a directory asked for with 0777 would come out as 0775, so the 0755 checks
  // below show that the mode does not depend on a stricter umask. The umask belongs to the whole
  // process, hence the restore right after.
  mode_t old = ::umask(002);
  auto s = serverIn(dir);
  ::umask(old);
  EXPECT_EQ(modeOf(dir + "/sd"), 0755u);
  EXPECT_EQ(modeOf(dir + "/appkeys"), 0755u);
  EXPECT_FALSE(std::filesystem::exists(dir + "/config.json")) << "nothing is written until a change";
  EXPECT_EQ(s->cfg.SSID, "simulated");
  EXPECT_EQ(s->cfg.HostSlots[0], "SD");
  EXPECT_EQ(s->cfg.HostSlots[1], "127.0.0.2");
  for (int i = 2; i < 8; i++) EXPECT_EQ(s->cfg.HostSlots[i], "");
  for (const auto& d : s->cfg.DeviceSlots) {
    EXPECT_EQ(d.HostSlot, 255);
    EXPECT_EQ(d.Mode, 0);
  }
}

TEST(Config, SurvivesARestartInItsExactLayout) {
  TempDir dir;
  dir.write("sd/g/a.dsk", std::string(256, 'a'));
  {
    // The inner block lets go of the first server before the file is checked and the second one is
    // built, so the settings can reach the second server only through the directory.
    auto in = std::make_shared<testing::QueueReader>();
    auto s = serverIn(dir.path, in);
    in->push(field("attic", 33) + field("hunter2", 64));
    ASSERT_FALSE(s->handleFujiPacket(0xFB));
    Bytes hosts;
    // The whole host table goes over in one argument of 8 * 32 = 256 bytes, empty slots included.
    for (const char* h : {"SD", "127.0.0.1:16384", "", "", "", "", "", "local"}) hosts = hosts + field(h, 32);
    in->push(hosts);
    ASSERT_FALSE(s->handleFujiPacket(0xF3));
    // Device slot 2, host slot 7, mode 3 (diskModeRead | diskModeWrite), then the file name in 256
    // bytes.
    in->push(B({2, 7, 3}) + field("g/a.dsk", 256));
    ASSERT_FALSE(s->handleFujiPacket(0xE2));
    // Mounting slot 2 succeeds only if the host name "local" in slot 7 leads to the SD directory,
    // where the image was put. The mount must leave no trace in the record: the mode is still
    // expected to be 3, without diskModeMounted.
    in->push(B({2, 0}));
    ASSERT_FALSE(s->handleFujiPacket(0xF8));
    ASSERT_EQ(s->fujiLastErr, 1);
  }
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  std::string file = dir.read("config.json");
  // Equality with Python's own output pins the indent, the separators and the escaping in one
  // check.
  EXPECT_EQ(file, pythonRedump(dir / "config.json"));
  // The expected text is 2 + 19 + 25 + 14 = 60 characters long, so the comparison ends right after
  // the "host_slots" key and also fixes the order of the first three keys.
  EXPECT_EQ(file.substr(0, 60), "{\n  \"ssid\": \"attic\",\n  \"password\": \"hunter2\",\n  \"host_slots\"");
  EXPECT_NE(file.find("    {\n      \"host_slot\": 7,\n      \"mode\": 3,\n      \"filename\": \"g/a.dsk\"\n    }"),
            std::string::npos)
      << file;
  EXPECT_NE(file.back(), '\n');

  auto s = serverIn(dir.path);
  EXPECT_EQ(s->cfg.SSID, "attic");
  EXPECT_EQ(s->cfg.Password, "hunter2");
  EXPECT_EQ(s->cfg.HostSlots[1], "127.0.0.1:16384");
  EXPECT_EQ(s->cfg.HostSlots[7], "local");
  EXPECT_EQ(s->cfg.DeviceSlots[2].HostSlot, 7);
  EXPECT_EQ(s->cfg.DeviceSlots[2].Mode, 3);
  EXPECT_EQ(s->cfg.DeviceSlots[2].Filename, "g/a.dsk");
  EXPECT_EQ(s->diskAt(2), nullptr) << "a new server starts with nothing mounted";
}

// A record that is accepted replaces the whole slot tables: with only an SSID given, host slot 0
// is empty rather than "SD". An empty SSID is the exception and keeps the default. A text that is
// refused for one bad value changes nothing, so host slot 0 stays "SD".
TEST(Config, LoadRules) {
  const struct {
    const char* name;
    const char* file;
    std::string ssid, password, host0, host7;
    // Tells the two outcomes apart: 0 is what a slot left out of an accepted record reads as, 255
    // is what the defaults hold. A host_slot of 300 does not fit in this type and must spoil the
    // record rather than wrap to 44.
    uint8_t dev0Host;
    // In the case with extra entries the fourth device entry lands here as "x", while the fifth
    // one and the ninth host name are dropped.
    std::string dev3File;
  } cases[] = {
      {"only ssid", R"({"ssid":"cafe"})", "cafe", "", "", "", 0, ""},
      {"empty ssid keeps the default", R"({"ssid":"","password":"p"})", "simulated", "p", "", "", 0, ""},
      {"extra entries ignored",
       R"({"host_slots":["a","b","c","d","e","f","g","h","i"],"device_slots":[{},{},{},{"filename":"x","host_slot":1},{"filename":"y"}]})",
       "simulated", "", "a", "h", 0, "x"},
      {"corrupt", R"({"ssid":"cafe",)", "simulated", "", "SD", "", 255, ""},
      {"wrong type", R"({"host_slots":"SD"})", "simulated", "", "SD", "", 255, ""},
      {"out of range", R"({"device_slots":[{"host_slot":300}]})", "simulated", "", "SD", "", 255, ""},
      {"empty file", "", "simulated", "", "SD", "", 255, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write("config.json", c.file);
    auto s = serverIn(dir.path);
    EXPECT_EQ(s->cfg.SSID, c.ssid) << c.name;
    EXPECT_EQ(s->cfg.Password, c.password) << c.name;
    EXPECT_EQ(s->cfg.HostSlots[0], c.host0) << c.name;
    EXPECT_EQ(s->cfg.HostSlots[7], c.host7) << c.name;
    EXPECT_EQ(s->cfg.DeviceSlots[0].HostSlot, c.dev0Host) << c.name;
    EXPECT_EQ(s->cfg.DeviceSlots[3].Filename, c.dev3File) << c.name;
  }
}

TEST(Config, OnlyABoundedRegularFileIsRead) {
  const std::string record = R"({"ssid":"cafe"})";
  // The record, then blanks up to size bytes (trailing white space is valid JSON).
  auto padTo = [&](const std::string& path, off_t size) {
    // The record is 15 bytes long, so a size of 1048576 means 1048561 blanks after it. The
    // contents stay valid JSON at either size, which leaves the size as the only reason for a
    // refusal.
    std::ofstream(path, std::ios::binary) << record << std::string(size - record.size(), ' ');
  };
  const struct {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* why;  // nullptr: the record is taken
  } cases[] = {
      {"exactly at the bound", [&](const std::string& p) { padTo(p, 1 << 20); }, nullptr},
      {"one byte past it", [&](const std::string& p) { padTo(p, (1 << 20) + 1); }, "larger than 1048576 bytes"},
      {"sparse 2 GiB",
       [&](const std::string& p) {
         // truncate extends the file without writing data, so 2 GiB of size takes hardly any disk
         // space. The ASSERT in here leaves only the lambda, not the test.
         std::ofstream(p, std::ios::binary) << record;
         ASSERT_EQ(::truncate(p.c_str(), off_t(2) << 30), 0);
       },
       "larger than 1048576 bytes"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "config.json";
    // The file has to be in place before the server is built, because that is when it is read.
    c.make(path);
    std::vector<std::string> logs;
    Options o = testing::loopbackOptions(dir.path, &logs);
    auto s = NewServer(std::make_shared<testing::QueueReader>(), std::make_shared<testing::Sink>(), o);
    if (!c.why) {
      EXPECT_EQ(s->cfg.SSID, "cafe") << c.name;
      // An accepted record is taken silently, so even a harmless extra line in the log fails here.
      EXPECT_EQ(logs, std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(s->cfg.SSID, "simulated") << c.name;
    EXPECT_EQ(s->cfg.HostSlots[0], "SD") << c.name;
    // The whole log is compared: a refusal gives exactly one line, with the path and the reason,
    // and the server still starts on the defaults.
    EXPECT_EQ(logs, std::vector<std::string>{core::Format("FUJI config %q not used (%s); using the defaults", path,
                                                          std::string(c.why))})
        << c.name;
  }
}

TEST(Config, SavesAreWholeAndPrivate) {
  TempDir dir;
  // Starts from a cut-off record with mode 0644, so that neither the old contents nor the old mode
  // may survive the save.
  dir.write("config.json", R"({"ssid":"ca)");
  ::chmod((dir / "config.json").c_str(), 0644);
  auto s = serverIn(dir.path);
  // 0xFF never occurs in UTF-8, and 0xE9 needs continuation bytes that are not there. The saved
  // file still has to be valid JSON, and how the two bytes come back is left open: only "caf" is
  // compared further down.
  s->cfg.SSID = std::string("caf\xE9\xFF", 5);  // not UTF-8
  s->saveConfig();
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  std::string file = dir.read("config.json");
  EXPECT_EQ(file, pythonRedump(dir / "config.json")) << "a corrupt file is rewritten whole";
  // The corrupt record left the defaults in force and the save wrote them out, so "SD" now comes
  // from a record that loads.
  EXPECT_EQ(serverIn(dir.path)->cfg.HostSlots[0], "SD");
  EXPECT_EQ(serverIn(dir.path)->cfg.SSID.substr(0, 3), "caf");

  // A link planted at the name is replaced, never written through.
  TempDir other;
  other.write("target", "keep");
  std::filesystem::remove(dir / "config.json");
  std::filesystem::create_symlink(other / "target", dir / "config.json");
  s->saveConfig();
  EXPECT_EQ(other.read("target"), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "config.json"));
  // rfind with position 0 tests for a prefix, so npos means that the name does not begin with
  // ".config.json". The record itself has no leading dot and passes.
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".config.json", 0), std::string::npos) << "no temporary left";
}

// The guest's commands that make something in the state directory, each
// with what it leaves there when it succeeds.
struct Making {
  const char* name;
  // Queues the arguments and runs the command. It has to be repeatable on one server, because some
  // tests run it a second time once the cause of a failure is gone.
  std::function<void(Server&, testing::QueueReader&)> run;
  const char* made;  // relative to the state directory
  bool save = false;  // a save: one that cannot be done is ignored, and answers as when it is done
};

// A true result from handleFujiPacket fails the test, while a command that the guest sees fail
// still returns false and shows only in fujiLastErr. The ASSERT leaves just this helper, so the
// caller goes on after a failure.
void fujiCmd(Server& s, testing::QueueReader& in, uint8_t cmd, const Bytes& args = {}) {
  in.push(args);
  ASSERT_FALSE(s.handleFujiPacket(cmd)) << std::hex << int(cmd);
}

// The Wi-Fi save has to stay first: other tests run makings[0] and expect its effects, one of them
// its SSID and pass phrase. The slot table is sent as 4 * 38 = 152 zero bytes and the host table
// as 256 bytes, the full size of each.
const Making makings[] = {
    {"Wi-Fi save", [](Server& s, auto& in) { fujiCmd(s, in, 0xFB, field("attic", 33) + field("hunter2", 64)); },
     "config.json", true},
    {"device slot save", [](Server& s, auto& in) { fujiCmd(s, in, 0xE2, B({0, 0, 1}) + field("a.dsk", 256)); },
     "config.json", true},
    {"slot table save", [](Server& s, auto& in) { fujiCmd(s, in, 0xF1, Bytes(4 * 38, 0)); }, "config.json", true},
    {"host table save", [](Server& s, auto& in) { fujiCmd(s, in, 0xF3, field("SD", 256)); }, "config.json", true},
    {"app key write",
     [](Server& s, auto& in) {
       // The key is chosen first and written second, as the write itself names no key. The bytes
       // 00 01, 02 and 03 become the file name appkey-0001-02-03. The write carries the length of
       // "key" as 00 03, then the data in a full 64-byte field.
       fujiCmd(s, in, 0xDC, B({0x00, 0x01, 0x02, 0x03, 0x01, 0x00}));
       fujiCmd(s, in, 0xDE, B({0x00, 0x03}) + field("key", 64));
     },
     "appkeys/appkey-0001-02-03"},
    {"SD host mount", [](Server& s, auto& in) { fujiCmd(s, in, 0xF9, B({0})); }, "sd"},
    {"SD listing", [](Server& s, auto& in) { fujiCmd(s, in, 0xF7, B({0}) + field("/", 256)); }, "sd"},
};

// A state directory removed while the adapter runs, parents and all, comes
// back at the next command that needs it.
TEST(StateDir, WhatIsRemovedWhileRunningIsMadeAgainAtItsNextUse) {
  for (const auto& c : makings) {
    TempDir top;
    const std::string state = top / "a/state";
    auto in = std::make_shared<testing::QueueReader>();
    auto s = serverIn(state, in);
    std::filesystem::remove_all(top / "a");
    c.run(*s, *in);
    // Throughout these tests 1 is the answer for success and 144 the one for failure.
    EXPECT_EQ(s->fujiLastErr, 1) << c.name;
    EXPECT_TRUE(std::filesystem::exists(state + "/" + c.made)) << c.name;
  }
  // An image put into the SD directory the mount made again is mounted.
  TempDir top;
  const std::string state = top / "state";
  auto in = std::make_shared<testing::QueueReader>();
  auto s = serverIn(state, in);
  std::filesystem::remove_all(state);
  // This save brings the directory back, and the next line removes it again, so when the mount
  // runs the slot is known only from memory.
  fujiCmd(*s, *in, 0xE2, B({0, 0, 1}) + field("a.dsk", 256));
  std::filesystem::remove_all(state);
  fujiCmd(*s, *in, 0xF8, B({0, 0}));
  EXPECT_EQ(s->fujiLastErr, 144) << "no image yet";
  top.write("state/sd/a.dsk", std::string(256, 'a'));
  fujiCmd(*s, *in, 0xF8, B({0, 0}));
  EXPECT_EQ(s->fujiLastErr, 1);
  EXPECT_EQ(s->diskAt(0)->ReadSector(0).data[0], 'a');
  EXPECT_EQ(serverIn(state)->cfg.DeviceSlots[0].Filename, "a.dsk") << "the mount saved the slot";
}

// Where the state directory cannot be had, nothing is written: a save is
// ignored, with one line, and answers as when it is done, while an app key
// write and the SD host answer failure. The settings stay in memory, and the
// next command after the cause is gone writes.
TEST(StateDir, ACommandThatCannotMakeItsPlaceWritesNothing) {
  const struct {
    const char* name;
    bool needsRoot;
    // block runs after the server has been built, so it is the command that meets the obstacle and
    // not the start. unblock has to undo it fully, because the same command is then expected to
    // succeed.
    std::function<void(const std::string& state)> block, unblock;
    std::string why;  // what the state directory's walk says, after "STATE"
  } blockers[] = {
      {"a file where a parent belongs", false,
       [](const std::string& state) {
         // The parent "a" becomes a plain file, so a walk towards a/state stops there with
         // ENOTDIR.
         std::filesystem::remove_all(std::filesystem::path(state).parent_path());
         std::ofstream(std::filesystem::path(state).parent_path()) << "x";
       },
       [](const std::string& state) { std::filesystem::remove(std::filesystem::path(state).parent_path()); },
       ": " + core::ErrnoText(ENOTDIR)},
      {"another user's directory", true,
       [](const std::string& state) {
         std::filesystem::remove_all(state);
         std::filesystem::create_directories(state);
         // The id only has to differ from the running user's, which is root here. Giving a
         // directory away needs root, hence needsRoot.
         ASSERT_EQ(::chown(state.c_str(), 65534, 65534), 0);
       },
       [](const std::string& state) { ASSERT_EQ(::chown(state.c_str(), 0, 0), 0); }, " is owned by another user"},
  };
  for (const auto& b : blockers) {
    if (b.needsRoot && ::geteuid() != 0) continue;
    for (const auto& c : makings) {
      TempDir top;
      const std::string state = top / "a/state";
      auto in = std::make_shared<testing::QueueReader>();
      std::vector<std::string> logs;
      Options o = testing::loopbackOptions(state, &logs);
      auto s = NewServer(in, std::make_shared<testing::Sink>(), o);
      b.block(state);
      // Drops what was logged while the server was built, so the count below is about this one
      // command.
      logs.clear();
      c.run(*s, *in);
      EXPECT_EQ(s->fujiLastErr, c.save ? 1 : 144) << b.name << ", " << c.name;
      EXPECT_FALSE(std::filesystem::exists(state + "/" + c.made)) << b.name << ", " << c.name;
      // For a directory given away, the line ends in the state path followed by " is owned by
      // another user" in the brackets. With a file in the way the path is followed by ": " and the
      // system's error text.
      const std::string notSaved =
          core::Format("FUJI config %q not saved (%s%s)", state + "/config.json", state, b.why);
      EXPECT_EQ(std::count(logs.begin(), logs.end(), notSaved), c.save ? 1 : 0)
          << b.name << ", " << c.name << ": " << ::testing::PrintToString(logs);
      b.unblock(state);
      // The same server runs the command again, which shows that an earlier failure is not
      // remembered.
      c.run(*s, *in);
      EXPECT_EQ(s->fujiLastErr, 1) << b.name << ", " << c.name << " once the cause is gone";
      EXPECT_TRUE(std::filesystem::exists(state + "/" + c.made)) << b.name << ", " << c.name;
    }
  }
  // The settings of a save that could not be done are in force.
  TempDir top;
  const std::string state = top / "a/state";
  auto in = std::make_shared<testing::QueueReader>();
  auto s = NewServer(in, std::make_shared<testing::Sink>(), testing::loopbackOptions(state));
  // The first blocker is used because it needs no root, so this part runs for every user.
  blockers[0].block(state);
  makings[0].run(*s, *in);
  // 0xFE reads back what 0xFB set, 33 + 64 = 97 bytes, although the save reached no file.
  fujiCmd(*s, *in, 0xFE);
  EXPECT_EQ(s->fujiLastResp, field("attic", 33) + field("hunter2", 64));
}

// The state directory comes back with the mode it is made with, whichever
// command makes it again; "sd" and "appkeys" in it with 0755.
TEST(StateDir, MadeAgainWithItsOwnMode) {
  // 022 takes no bits from 0700 or 0755, so the modes can be compared exactly.
  const mode_t old = ::umask(022);
  for (mode_t mode : {mode_t(0700), mode_t(0755)}) {
    for (const auto& c : makings) {
      TempDir top;
      const std::string state = top / "state";
      auto in = std::make_shared<testing::QueueReader>();
      Options o = testing::loopbackOptions(state);
      o.StateDirMode = mode;
      auto s = NewServer(in, std::make_shared<testing::Sink>(), o);
      EXPECT_EQ(modeOf(state), mode) << c.name;
      std::filesystem::remove_all(state);
      c.run(*s, *in);
      EXPECT_EQ(s->fujiLastErr, 1) << c.name;
      EXPECT_EQ(modeOf(state), mode) << std::oct << mode << ", " << c.name;
      // Gives "appkeys" for the app key and an empty string for "config.json" and "sd". The "sd"
      // directory is covered by the is_directory check instead.
      const std::string sub = std::filesystem::path(c.made).parent_path().string();
      const std::string made = state + "/" + c.made;
      if (std::filesystem::is_directory(made)) {
        EXPECT_EQ(modeOf(made), 0755u) << c.name;
      }
      if (!sub.empty()) {
        EXPECT_EQ(modeOf(state + "/" + sub), 0755u) << c.name;
      }
    }
  }
  ::umask(old);
}

// What saves killed midway left, each a whole record with the pass phrase,
// goes at the next load and at the next save; nothing else does.
TEST(Config, AKilledSavesTemporariesGoAtTheNextLoadOrSave) {
  const std::string record = R"({"ssid":"cafe","password":"hunter2"})";
  // A leftover goes only if it is a regular file whose name ends in exactly 16 hex digits after
  // ".config.json.cordel-saving-". One digit more keeps it, and so does being a link, a pipe or a
  // directory under a fitting name.
  const struct {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool removed;
  } plants[] = {
      {".config.json.cordel-saving-0123456789abcdef", [&](const std::string& p) { std::ofstream(p) << record; },
       true},
      // The user's own copies, whatever shape their names take.
      {".config.json.0123456789abcdef", [&](const std::string& p) { std::ofstream(p) << record; }, false},
      {".config.json.4242.7", [&](const std::string& p) { std::ofstream(p) << record; }, false},
      {".config.json.2024.06", [&](const std::string& p) { std::ofstream(p) << record; }, false},
      {".config.json.20240615.1", [&](const std::string& p) { std::ofstream(p) << record; }, false},
      {".config.json.bak", [&](const std::string& p) { std::ofstream(p) << record; }, false},
      {".config.json.cordel-saving-0123456789abcdeff", [&](const std::string& p) { std::ofstream(p) << record; },
       false},
      {".config.json.cordel-saving-fedcba9876543210",
       [](const std::string& p) { std::filesystem::create_symlink("config.json", p); }, false},
      {".config.json.cordel-saving-1111111111111111", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
      {".config.json.cordel-saving-2222222222222222", [](const std::string& p) { std::filesystem::create_directory(p); },
       false},
  };
  auto plantAll = [&](const TempDir& dir) {
    for (const auto& p : plants) p.make(dir / p.name);
  };
  auto check = [&](const TempDir& dir, const char* when) {
    for (const auto& p : plants) {
      // symlink_status looks at the entry itself. A plain exists would follow the planted link and
      // answer for config.json instead.
      EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(dir / p.name)), p.removed)
          << when << ": " << p.name;
    }
  };
  {
    TempDir dir;
    dir.write("config.json", record);
    plantAll(dir);
    auto s = serverIn(dir.path);
    check(dir, "load");
    EXPECT_EQ(s->cfg.SSID, "cafe");
  }
  TempDir dir;
  // The server is built before anything is planted, so its load finds nothing to clear and the
  // save below has to do it.
  auto s = serverIn(dir.path);
  plantAll(dir);
  // A save under way in another console holds its temporary locked.
  const std::string live = dir / ".config.json.cordel-saving-aaaaaaaaaaaaaaaa";
  std::ofstream(live) << record;
  core::Fd held(::open(live.c_str(), O_RDONLY | O_CLOEXEC));
  // An flock belongs to one open of the file, so this lock also keeps out a second open made by
  // the same process, which is how the test can play another console.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  s->saveConfig();
  check(dir, "save");
  EXPECT_TRUE(std::filesystem::exists(live)) << "a live save's";
  // The live temporary holds "cafe", so reading "simulated" shows that the saved settings were
  // loaded and not the temporary.
  EXPECT_EQ(serverIn(dir.path)->cfg.SSID, "simulated");
  // Closing the descriptor releases the lock, after which the file counts as a leftover.
  held.reset();
  s->saveConfig();
  EXPECT_FALSE(std::filesystem::exists(live)) << "once its save is gone";
}

// config.json reached through a link is read when the link and all it leads
// through are the user's or root's; a save puts a file of its own there, and
// what the link named stays as it was.
TEST(Config, ALinkAtTheRecordIsReadWhenNoOtherUserCanChangeIt) {
  const struct {
    const char* name;
    uid_t linkOwner;  // 0: the user's own (the tests' user)
    bool read;
  } cases[] = {
      {"the user's own link", 0, true},
      {"another user's link", 65534, false},
  };
  for (const auto& c : cases) {
    if (c.linkOwner != 0 && ::geteuid() != 0) continue;
    TempDir dir, other;
    other.write("real.json", R"({"ssid":"cafe"})");
    std::filesystem::create_symlink(other / "real.json", dir / "config.json");
    if (c.linkOwner != 0) {
      // lchown changes the owner of the link itself. chown would follow it and give away real.json
      // instead.
      ASSERT_EQ(::lchown((dir / "config.json").c_str(), c.linkOwner, c.linkOwner), 0);
    }
    std::vector<std::string> logs;
    auto in = std::make_shared<testing::QueueReader>();
    auto s = NewServer(in, std::make_shared<testing::Sink>(), testing::loopbackOptions(dir.path, &logs));
    EXPECT_EQ(s->cfg.SSID, c.read ? "cafe" : "simulated") << c.name;
    if (c.read) {
      EXPECT_EQ(logs, std::vector<std::string>{}) << c.name;
    } else {
      const std::string path = dir / "config.json";
      EXPECT_EQ(logs, std::vector<std::string>{core::Format("FUJI config %q not used (is a link owned by another "
                                                            "user); using the defaults",
                                                            path)})
          << c.name;
    }
    // The save has to work in both cases: a link that was refused for reading does not stand in
    // the way of replacing it.
    fujiCmd(*s, *in, 0xFB, field("attic", 33) + field("", 64));
    EXPECT_EQ(s->fujiLastErr, 1) << c.name;
    EXPECT_FALSE(std::filesystem::is_symlink(dir / "config.json")) << c.name;
    EXPECT_EQ(modeOf(dir / "config.json"), 0600u) << c.name;
    EXPECT_EQ(serverIn(dir.path)->cfg.SSID, "attic") << c.name;
    EXPECT_EQ(other.read("real.json"), R"({"ssid":"cafe"})") << c.name;
  }
}

// The user alone in a group of their own, under umask 002: directories
// their group may write to hold.
TEST(StateDir, AUserPrivateGroupsDirectoriesHold) {
  if (::geteuid() != 0) GTEST_SKIP() << "root's group is the one known to be its own alone here";
  TempDir top;
  const std::string state = top / "a/state";
  std::filesystem::create_directories(state);
  // All three levels get group write, so the checks on the parents are tried as well as those on
  // the state directory. chmod is used because, unlike the creation of a directory, it is not cut
  // down by the umask.
  for (const std::string& d : {top.path, top / "a", state}) ASSERT_EQ(::chmod(d.c_str(), 0775), 0);
  std::vector<std::string> logs;
  auto in = std::make_shared<testing::QueueReader>();
  mode_t old = ::umask(002);
  auto s = NewServer(in, std::make_shared<testing::Sink>(), testing::loopbackOptions(state, &logs));
  for (const auto& c : makings) {
    c.run(*s, *in);
    EXPECT_EQ(s->fujiLastErr, 1) << c.name;
  }
  ::umask(old);
  // Comparing the whole log shows any refusal, from the start or from a command. The one line
  // expected comes from the Wi-Fi save.
  EXPECT_EQ(logs, std::vector<std::string>{"FUJI SetSSID -> \"attic\" (simulated WiFi connected)"});
}

// A private directory made for one session goes when the adapter is closed,
// and nothing makes it again.
TEST(StateDir, TheSessionsOwnDirectoryGoesWithTheAdapter) {
  for (bool own : {false, true}) {
    TempDir top;
    const std::string state = top / "state";
    auto in = std::make_shared<testing::QueueReader>();
    Options o = testing::loopbackOptions(state);
    o.OwnStateDir = own;
    auto s = NewServer(in, std::make_shared<testing::Sink>(), o);
    // Puts a record into the directory first, so the close has to remove a directory that is not
    // empty.
    makings[0].run(*s, *in);
    ASSERT_EQ(s->fujiLastErr, 1);
    s->Close();
    EXPECT_EQ(std::filesystem::exists(state), !own);
    for (const auto& c : makings) {
      c.run(*s, *in);
      // After the close a server that owned its directory writes nothing: a save still answers 1
      // and the other commands answer 144. Where the directory was not its own it is still there,
      // and everything answers 1.
      EXPECT_EQ(s->fujiLastErr, own && !c.save ? 144 : 1) << c.name;
    }
    EXPECT_EQ(std::filesystem::exists(state), !own) << "made again after the close";
  }
  // Also when the server just goes.
  TempDir top;
  Options o = testing::loopbackOptions(top / "state");
  o.OwnStateDir = true;
  // The temporary pointer is the only reference kept here, so reset has the server removed without
  // a call to Close.
  NewServer(std::make_shared<testing::QueueReader>(), std::make_shared<testing::Sink>(), o).reset();
  EXPECT_FALSE(std::filesystem::exists(top / "state"));
}

// Another user's link at "sd" is refused at each use: nothing reaches what
// it names, while the rest of the state directory serves.
TEST(StateDir, AnotherUsersSdLinkIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir dir, other;
  other.write("private.dsk", std::string(256, 'p'));
  std::filesystem::create_symlink(other.path, dir / "sd");
  ASSERT_EQ(::lchown((dir / "sd").c_str(), 65534, 65534), 0);
  const std::string refused = dir / "sd" + " is a link owned by another user";
  // Asks for the refusal directly first, as the same text is then expected from the start, the
  // mount and the log.
  EXPECT_EQ(MakeStateDirs(dir.path, 0755).Message(), refused);

  std::vector<std::string> logs;
  auto in = std::make_shared<testing::QueueReader>();
  auto s = NewServer(in, std::make_shared<testing::Sink>(), testing::loopbackOptions(dir.path, &logs));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "FUJI state directory: " + refused);
  // Set straight in memory, with host slot 0 ("SD") and a file that does exist behind the link, so
  // only the refusal of the link can make the mount fail.
  s->cfg.DeviceSlots[0] = {0, 3, "private.dsk"};
  EXPECT_EQ(s->mountDeviceSlot(0, 3).Message(), refused);
  EXPECT_EQ(logs.back(), "FUJI MountHost[0] error: " + refused);
  fujiCmd(*s, *in, 0xF7, B({0}) + field("/", 256));
  EXPECT_EQ(s->fujiLastErr, 144);
  // config.json lies beside "sd" and not below it, so the save has to go through.
  fujiCmd(*s, *in, 0xFB, field("attic", 33) + field("hunter2", 64));
  EXPECT_EQ(s->fujiLastErr, 1);
  EXPECT_NE(dir.read("config.json").find("attic"), std::string::npos);
  EXPECT_EQ(other.read("private.dsk"), std::string(256, 'p'));
}

// Checks the encoder alone, against a literal and without a server or Python. Unused slots are
// written out in full, with the 255 and 0 that the struct starts with.
TEST(Config, EncodeMatchesTheFixedLayout) {
  persistedConfig c;
  c.HostSlots[0] = "SD";
  EXPECT_EQ(encodeConfig(c), R"({
  "ssid": "simulated",
  "password": "",
  "host_slots": [
    "SD",
    "",
    "",
    "",
    "",
    "",
    "",
    ""
  ],
  "device_slots": [
    {
      "host_slot": 255,
      "mode": 0,
      "filename": ""
    },
    {
      "host_slot": 255,
      "mode": 0,
      "filename": ""
    },
    {
      "host_slot": 255,
      "mode": 0,
      "filename": ""
    },
    {
      "host_slot": 255,
      "mode": 0,
      "filename": ""
    }
  ]
})");
}

}  // namespace
}  // namespace gloamer
