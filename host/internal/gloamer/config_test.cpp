#include "gloamer/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

std::shared_ptr<Server> serverIn(const std::string& dir, std::shared_ptr<core::Reader> in = nullptr) {
  Options o = testing::loopbackOptions(dir);
  o.DefaultTNFSHost = "127.0.0.2";
  if (!in) in = std::make_shared<testing::QueueReader>();
  return NewServer(in, std::make_shared<testing::Sink>(), o);
}

Bytes field(std::string_view s, size_t n) { return testing::padded(s, n); }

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
    auto in = std::make_shared<testing::QueueReader>();
    auto s = serverIn(dir.path, in);
    in->push(field("attic", 33) + field("hunter2", 64));
    ASSERT_FALSE(s->handleFujiPacket(0xFB));
    Bytes hosts;
    for (const char* h : {"SD", "127.0.0.1:16384", "", "", "", "", "", "local"}) hosts = hosts + field(h, 32);
    in->push(hosts);
    ASSERT_FALSE(s->handleFujiPacket(0xF3));
    in->push(B({2, 7, 3}) + field("g/a.dsk", 256));
    ASSERT_FALSE(s->handleFujiPacket(0xE2));
    in->push(B({2, 0}));
    ASSERT_FALSE(s->handleFujiPacket(0xF8));
    ASSERT_EQ(s->fujiLastErr, 1);
  }
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  std::string file = dir.read("config.json");
  EXPECT_EQ(file, pythonRedump(dir / "config.json"));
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

TEST(Config, LoadRules) {
  const struct {
    const char* name;
    const char* file;
    std::string ssid, password, host0, host7;
    uint8_t dev0Host;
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
         std::ofstream(p, std::ios::binary) << record;
         ASSERT_EQ(::truncate(p.c_str(), off_t(2) << 30), 0);
       },
       "larger than 1048576 bytes"},
      {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, "not a regular file"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "config.json";
    c.make(path);
    std::vector<std::string> logs;
    Options o = testing::loopbackOptions(dir.path, &logs);
    auto s = NewServer(std::make_shared<testing::QueueReader>(), std::make_shared<testing::Sink>(), o);
    if (!c.why) {
      EXPECT_EQ(s->cfg.SSID, "cafe") << c.name;
      EXPECT_EQ(logs, std::vector<std::string>{}) << c.name;
      continue;
    }
    EXPECT_EQ(s->cfg.SSID, "simulated") << c.name;
    EXPECT_EQ(s->cfg.HostSlots[0], "SD") << c.name;
    EXPECT_EQ(logs, std::vector<std::string>{core::Format("FUJI config %q not used (%s); using the defaults", path,
                                                          std::string(c.why))})
        << c.name;
  }
}

TEST(Config, SavesAreWholeAndPrivate) {
  TempDir dir;
  dir.write("config.json", R"({"ssid":"ca)");
  ::chmod((dir / "config.json").c_str(), 0644);
  auto s = serverIn(dir.path);
  s->cfg.SSID = std::string("caf\xE9\xFF", 5);  // not UTF-8
  s->saveConfig();
  EXPECT_EQ(modeOf(dir / "config.json"), 0600u);
  std::string file = dir.read("config.json");
  EXPECT_EQ(file, pythonRedump(dir / "config.json")) << "a corrupt file is rewritten whole";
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
  for (const auto& e : std::filesystem::directory_iterator(dir.path))
    EXPECT_EQ(e.path().filename().string().rfind(".config.json", 0), std::string::npos) << "no temporary left";
}

// What the server writes goes beneath the directories it opened at the
// start, whatever their paths name later.
TEST(StateDir, WritesStayInTheDirectoriesOpenedAtTheStart) {
  TempDir top;
  const std::string state = top / "state", moved = top / "moved";
  auto s = serverIn(state);
  std::filesystem::rename(state, moved);
  TempDir other;
  std::filesystem::create_directories(state);
  std::filesystem::create_symlink(other.path, state + "/sd");
  std::ofstream(moved + "/sd/x.dsk", std::ios::binary) << std::string(256, 'm');
  other.write("x.dsk", std::string(256, 'o'));

  s->cfg.Password = "hunter2";
  s->saveConfig();
  EXPECT_NE(top.read("moved/config.json").find("hunter2"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(state + "/config.json"));
  s->cfg.DeviceSlots[0] = {0, 3, "x.dsk"};
  ASSERT_FALSE(s->mountDeviceSlot(0, 3));
  const Bytes sector(256, 0x5A);
  EXPECT_EQ(s->diskAt(0)->WriteSector(0, std::span<const uint8_t, 256>(sector.data(), 256)), codeOK);
  EXPECT_EQ(top.read("moved/sd/x.dsk"), std::string(256, 0x5A));
  EXPECT_EQ(other.read("x.dsk"), std::string(256, 'o'));
}

TEST(StateDir, AnotherUsersSdLinkRefusesTheDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user";
  TempDir dir, other;
  other.write("private.dsk", std::string(256, 'p'));
  std::filesystem::create_symlink(other.path, dir / "sd");
  ASSERT_EQ(::lchown((dir / "sd").c_str(), 65534, 65534), 0);
  auto opened = OpenStateDirs(dir.path);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), dir / "sd" + " is a link owned by another user");

  // A server left to open it itself keeps nothing there.
  std::vector<std::string> logs;
  auto in = std::make_shared<testing::QueueReader>();
  auto s = NewServer(in, std::make_shared<testing::Sink>(), testing::loopbackOptions(dir.path, &logs));
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], core::Format("FUJI state directory %q not used (%s)", dir.path, opened.error().Message()));
  in->push(field("attic", 33) + field("hunter2", 64));
  ASSERT_FALSE(s->handleFujiPacket(0xFB));
  s->cfg.DeviceSlots[0] = {0, 3, "private.dsk"};
  EXPECT_TRUE(s->mountDeviceSlot(0, 3));
  EXPECT_FALSE(std::filesystem::exists(dir / "config.json"));
  EXPECT_EQ(other.read("private.dsk"), std::string(256, 'p'));
}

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
