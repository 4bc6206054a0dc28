#include "services/pak_hooks.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/exit.h"
#include "base/ucommand_lock.h"
#include "mirror/coco1_ram.h"
#include "services/testing/board_link.h"
#include "services/testing/pak_archives.h"

namespace {

namespace fs = std::filesystem;
using paktest::ReadFile;
using paktest::ScratchDir;
using paktest::WriteFile;

std::string text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// TMPDIR set for one scope.
class ScopedTmpdir {
 public:
  // Remembers whether TMPDIR existed as well as its value, so that an unset variable is unset
  // again and not left empty.
  explicit ScopedTmpdir(const std::string& dir) {
    const char* t = std::getenv("TMPDIR");
    had_ = t != nullptr;
    saved_ = had_ ? t : "";
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (had_) setenv("TMPDIR", saved_.c_str(), 1);
    else unsetenv("TMPDIR");
  }

 private:
  bool had_;
  std::string saved_;
};

// An unpacked pak holding these members.
class Hooks : public ::testing::Test {
 protected:
  // The counter gives each pak of a test its own directory. RwDir stays empty, so
  // ApplyPreBootHooks does nothing for such a pak until withDisks sets it.
  PakMount pak(const std::map<std::string, std::string>& members, int64_t os9Level = 0, bool passCtrlC = false) {
    fs::path root = dir_.path() / ("pak" + std::to_string(++paks_));
    fs::create_directories(root);
    for (const auto& [name, content] : members) WriteFile(root / name, content);
    PakMount m;
    m.HostPath = root.string();
    m.IsDir = true;
    m.BaseName = root.filename().string();
    m.Manifest.Os9Level = os9Level;
    m.Manifest.PassCtrlC = passCtrlC;
    return m;
  }
  // Takes the pak by value because ParsePakHooks wants a non-const reference and callers pass
  // temporaries. A failed parse fails the test but yields default hooks, so the checks that follow
  // still run.
  PakHooks parse(PakMount m, const std::vector<std::string>& args) {
    auto h = ParsePakHooks(m, args);
    EXPECT_TRUE(h.ok()) << h.error().Message();
    return h.ok() ? h.value() : PakHooks{};
  }

  ScratchDir dir_;
  int paks_ = 0;
};

// Other sequences, and a lone backslash, must come through untouched.
TEST(UnescapeTypeArg, OnlyBackslashRAndN) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {{"LIST\\r", "LIST\r"}, {"a\\nb\\r\\n", "a\nb\r\n"}, {"\\t\\\\x", "\\t\\\\x"}, {"\\", "\\"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(unescapeTypeArg(c.in), c.out) << c.in;
}

TEST_F(Hooks, KeysAndTheirValues) {
  fs::path script = dir_.path() / "script";
  WriteFile(script, "from a file\r\n");
  fs::path prog = dir_.path() / "prog.bas";
  WriteFile(prog, "10 X=1\n");
  PakHooks d;  // the defaults
  // Aliases set the same value, so of autotype=a and type=b the later wins, while startup_cmd
  // beats startup= although it comes second here. A refused type_delay, such as -5 or 1.5, leaves
  // 3000, but 0 is valid. autorun=yes is false, as only 1 and true count.
  struct Case {
    std::vector<std::string> args;
    std::string startup, bas, type;
    bool autorun;
    int64_t delay;
  } cases[] = {
      {{}, "", "", "", true, 3000},
      {{"startup_cmd=echo hi;dir"}, "echo hi\ndir\n", "", "", true, 3000},
      {{"startup_cmd=dir\n"}, "dir\n", "", "", true, 3000},
      {{"startup=" + script.string()}, "from a file\r\n", "", "", true, 3000},
      {{"startup=" + script.string(), "startup_cmd=cmd"}, "cmd\n", "", "", true, 3000},
      {{" BAS =" + prog.string(), "plain", "startup.bas=" + prog.string()}, "", prog.string(), "", true, 3000},
      {{"type=LIST\\r"}, "", "", "LIST\r", true, 3000},
      {{"autotype=a", "type=b\\n"}, "", "", "b\n", true, 3000},
      {{"autorun=0"}, "", "", "", false, 3000},
      {{"autorun=TRUE"}, "", "", "", true, 3000},
      {{"autorun=yes"}, "", "", "", false, 3000},
      {{"type_delay=-5"}, "", "", "", true, 3000},
      {{"type_delay=0"}, "", "", "", true, 0},
      {{"type_delay=250"}, "", "", "", true, 250},
      {{"type_delay=1.5"}, "", "", "", true, 3000},
      {{"type_delay= 7"}, "", "", "", true, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "no arguments" : c.args[0]);
    PakHooks h = parse(pak({}), c.args);
    EXPECT_EQ(text(h.StartupText), c.startup);
    EXPECT_EQ(h.BasFilePath, c.bas);
    EXPECT_FALSE(h.BasTempFile);
    EXPECT_EQ(h.TypeText, c.type);
    EXPECT_EQ(h.Autorun, c.autorun);
    EXPECT_EQ(h.TypeDelayMs, c.delay);
    EXPECT_FALSE(h.NoStartup);
  }
  EXPECT_EQ(d.TypeDelayMs, 3000);
}

TEST_F(Hooks, MembersStandInForMissingArguments) {
  // startup.type holds a backslash and an r, not a carriage return, so the parse has to unescape
  // it; startup is taken byte for byte.
  std::map<std::string, std::string> members = {
      {"startup", "member startup\n"}, {"startup.bas", "10 PRINT\n"}, {"startup.type", "LIST\\r"}};
  PakHooks h;
  {
    // Steers the temporary program into the scratch directory, where its folder and name can be
    // checked.
    ScopedTmpdir tmp(dir_.path().string());
    h = parse(pak(members), {});
  }
  EXPECT_EQ(text(h.StartupText), "member startup\n");
  EXPECT_EQ(h.TypeText, "LIST\r");
  ASSERT_TRUE(h.BasTempFile);
  fs::path made = h.BasFilePath;
  EXPECT_EQ(made.parent_path(), dir_.path());
  EXPECT_TRUE(made.filename().string().starts_with("cordel-startup-"));
  EXPECT_EQ(made.extension(), ".bas");
  EXPECT_EQ(ReadFile(made), "10 PRINT\n");
  // The parse only registers a removal for the exit, so the test deletes the copy itself.
  fs::remove(made);

  // An empty type= still counts as given.
  PakHooks typed = parse(pak(members), {"type=", "startup_cmd=x"});
  EXPECT_EQ(typed.TypeText, "");
  EXPECT_EQ(text(typed.StartupText), "x\n");
  fs::remove(typed.BasFilePath);

  // nostartup drops every action, whatever the arguments and members say, and keeps the settings.
  PakHooks none = parse(pak(members, 2), {"bas=/nonexistent", "type=x", "nostartup=1", "type_delay=5", "autorun=0"});
  EXPECT_TRUE(none.NoStartup);
  EXPECT_EQ(none.StartupText, core::Bytes{});
  EXPECT_EQ(none.BasFilePath, "");
  EXPECT_EQ(none.TypeText, "");
  EXPECT_EQ(none.TypeDelayMs, 5);
  EXPECT_FALSE(none.Autorun);
  EXPECT_TRUE(none.TypeSerial);
}

TEST_F(Hooks, AStartupProgramCopyDoesNotOutliveAnEarlyExit) {
  PakHooks h;
  {
    ScopedTmpdir tmp(dir_.path().string());
    h = parse(pak({{"startup.bas", "10 PRINT\n"}}), {});
  }
  ASSERT_TRUE(h.BasTempFile);
  ASSERT_TRUE(fs::exists(h.BasFilePath));
  // The program ends (^], a signal, a shutdown) before the post-boot task ran.
  EXPECT_EXIT(core::Exit(0), testing::ExitedWithCode(0), "");
  EXPECT_FALSE(fs::exists(h.BasFilePath));
}

TEST_F(Hooks, TypeSerialComesFromTheManifestUnlessTypeModeNamesOne) {
  // Level 1 or higher, or passCtrlC, turns serial typing on; type_mode then overrides it both
  // ways, its value matched in any letter case.
  struct {
    int64_t level;
    bool passCtrlC;
    std::vector<std::string> args;
    bool serial;
  } cases[] = {
      {0, false, {}, false},
      {0, true, {}, true},
      {1, false, {}, true},
      {2, false, {}, true},
      {2, false, {"type_mode=rpc"}, false},
      {0, false, {"type_mode=SERIAL"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse(pak({}, c.level, c.passCtrlC), c.args).TypeSerial, c.serial)
        << "level " << c.level << " pass_ctrl_c " << c.passCtrlC;
  }
}

TEST_F(Hooks, MissingHostFilesAreErrors) {
  PakMount m = pak({});
  auto s = ParsePakHooks(m, {"startup=/nonexistent/s"});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "startup=\"/nonexistent/s\": open /nonexistent/s: no such file or directory");
  auto b = ParsePakHooks(m, {"bas=/nonexistent/b.bas"});
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().Message(), "bas=\"/nonexistent/b.bas\": stat /nonexistent/b.bas: no such file or directory");

  // The pak's program cannot be put anywhere.
  PakMount withProgram = pak({{"startup.bas", "10 X=1\n"}});
  // Set only after the pak is built. The parse can read the member but not make its copy, and the
  // message shows the name pattern because no file came to be.
  ScopedTmpdir none("/nonexistent");
  auto t = ParsePakHooks(withProgram, {});
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "open /nonexistent/cordel-startup-*.bas: no such file or directory");
}

// A stand-in os9 on PATH that records how it was run.
class PreBoot : public Hooks {
 protected:
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    const char* p = std::getenv("PATH");
    savedPath_ = p ? p : "";
    // The script directory comes first; /usr/bin and /bin stay so that the script finds cat.
    setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }
  void tool(const std::string& body) {
    WriteFile(bin_ / "os9", "#!/bin/sh\n" + body);
    chmod((bin_ / "os9").c_str(), 0755);
  }
  // A name ending in a slash becomes a directory, the others small files. Names must not be empty,
  // as back() reads the last character.
  PakMount withDisks(const std::vector<std::string>& names) {
    PakMount m = pak({});
    m.RwDir = (dir_.path() / ("rw" + std::to_string(++paks_))).string();
    fs::create_directories(m.RwDir);
    for (const auto& n : names) {
      if (n.back() == '/') fs::create_directories(m.RwDir + "/" + n);
      else WriteFile(m.RwDir + "/" + n, "disk");
    }
    return m;
  }
  fs::path bin_;
  std::string savedPath_;
};

TEST_F(PreBoot, RunsTheToolOnTheFirstDiskCopy) {
  fs::path record = dir_.path() / "args";
  // The script records its arguments, each followed by a bar, then the content of the fourth, the
  // temporary file. The last cat ends only when standard input does, so a tool left waiting for
  // input would hold up the test.
  tool("printf '%s|' \"$@\" > " + record.string() + "\ncat \"$4\" >> " + record.string() + "\ncat\n");
  // Sorted, the names run a.dsk, b.txt, c.DSK, d.dsk. The first is a directory and the second no
  // disk image, so c.DSK is chosen in spite of its upper-case suffix.
  PakMount m = withDisks({"b.txt", "c.DSK", "a.dsk/", "d.dsk"});
  PakHooks h;
  h.StartupText = {'e', 'c', 'h', 'o', '\n'};
  LogCapture log;
  ApplyPreBootHooks(m, h);
  std::string got = ReadFile(record);
  std::string target = m.RwDir + "/c.DSK";
  EXPECT_EQ(got.substr(0, 12), "copy|-r|-l|/");
  EXPECT_TRUE(got.ends_with("|" + target + ",startup|echo\n")) << got;
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"pak: injected /startup into staged copy " + target});
  // The temporary file is gone once the tool has run.
  std::string tmp = got.substr(11, got.find('|', 11) - 11);
  EXPECT_FALSE(fs::exists(tmp)) << tmp;
}

TEST_F(PreBoot, FailuresAreLoggedAndStartUpGoesOn) {
  PakHooks h;
  h.StartupText = {'x', '\n'};
  // In the first row printf turns \033 and \007 into control bytes. The expected line has both
  // output streams joined, the ends trimmed, and what control bytes remain, the inner line feed
  // too, as \x escapes. An empty list of lines means that a pak without a disk copy is passed over
  // silently.
  struct {
    const char* what;
    std::string tool;  // empty: no tool on PATH
    std::vector<std::string> disks;
    std::vector<std::string> lines;  // with %s for the target
    const char* shownDisk = nullptr;  // the first disk as the line shows it, when not as it is
  } cases[] = {
      // The tool's output and the copy's name are outside text: one line, nothing in it drives the terminal.
      {"tool fails", "printf '  no room\\033[2J\\007 on disk \\n'; echo oops >&2; exit 3\n", {"boot\x1b]0;x\x07.dsk"},
       {"pak: os9 copy startup to %s failed: exit status 3 (no room\\x1b[2J\\x07 on disk \\x0aoops)"},
       "boot\\x1b]0;x\\x07.dsk"},
      {"no tool", "", {"boot.dsk"},
       {"pak: startup hook present, but 'os9' tool not in PATH; skipping OS-9 disk injection"}},
      {"no disk copy", "exit 0\n", {"boot.img", "x.dsk/"}, {}},
      {"comma in the path", "exit 0\n", {"a,b.dsk"}, {"pak: os9 target %s has a comma in its path; skipping OS-9 disk injection"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The rows share bin_, so the previous script has to go or the row without a tool would find
    // it.
    fs::remove(bin_ / "os9");
    if (!c.tool.empty()) tool(c.tool);
    PakMount m = withDisks(c.disks);
    LogCapture log;
    ApplyPreBootHooks(m, h);
    std::vector<std::string> want;
    for (std::string l : c.lines) {
      size_t at = l.find("%s");
      // The target's directory is known only now, so %s is filled in here, with the escaped name
      // where the row gives one.
      if (at != std::string::npos) l.replace(at, 2, m.RwDir + "/" + (c.shownDisk ? c.shownDisk : c.disks[0]));
      want.push_back(l);
    }
    EXPECT_EQ(log.Lines(), want);
  }
  {
    ScopedTmpdir none("/nonexistent");
    // Tool and disk are both in place, which leaves the temporary file as the step that fails.
    tool("exit 0\n");
    PakMount m = withDisks({"boot.dsk"});
    LogCapture log;
    ApplyPreBootHooks(m, h);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{
                               "pak: startup temp file error: open /nonexistent/cordel-os9-startup-*: no such file or directory"});
  }
  // Nothing to inject, or nowhere to put it: the tool is not looked for.
  PakMount none = pak({});
  LogCapture log;
  ApplyPreBootHooks(none, h);
  PakMount disks = withDisks({"boot.dsk"});
  // The script from the block above is still on PATH, so going ahead with an empty startup text
  // would log a line here.
  ApplyPreBootHooks(disks, PakHooks{});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{});
}

TEST(PostBoot, ProgramAreaReadyBetween0600And7000) {
  struct {
    uint32_t txttab;
    bool ready;
  } cases[] = {{0x0600, true}, {0x0601, true}, {0x2601, true}, {0x7000, true}, {0x05FF, false}, {0x7001, false}, {0, false}};
  for (const auto& c : cases) {
    core::Bytes zp(32, 0);
    // Index 9 and 10 stand for $0019 and $001A, as the read starts at $0010.
    zp[9] = static_cast<uint8_t>(c.txttab >> 8);
    zp[10] = static_cast<uint8_t>(c.txttab);
    EXPECT_EQ(BasicProgramAreaReady(zp), c.ready) << std::hex << c.txttab;
  }
  // Filled with 0x26 the pointer would read 0x2626, within the bounds, so the length of 31 alone
  // causes the refusal.
  core::Bytes shortRead(31, 0x26);
  EXPECT_FALSE(BasicProgramAreaReady(shortRead));
}

// The values follow the field order of PostBootWaits. The fields share one type, so reordering
// them would still compile and silently shift these. The link wait is 300 ms and the BASIC wait
// 400, both polled at 20; the pauses are zero.
const PostBootWaits kQuick{std::chrono::milliseconds(300), std::chrono::milliseconds(20), std::chrono::milliseconds(400),
                           std::chrono::milliseconds(20),  std::chrono::milliseconds(0),  std::chrono::milliseconds(0),
                           std::chrono::milliseconds(0)};

TEST_F(Hooks, PostBootGivesUpWithoutALinkAndRemovesItsFile) {
  fs::path tmp = dir_.path() / "cordel-startup-x.bas";
  WriteFile(tmp, "10 X=1\n");
  PakHooks h;
  h.BasFilePath = tmp.string();
  h.BasTempFile = true;
  h.TypeText = "x";
  LogCapture log;
  // No BoardLink exists here, so the run gives up after the link wait, before any load or typing.
  RunPostBootHooks(h, kQuick);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"pak: post-boot hook timed out waiting for Pico channel"});
  EXPECT_FALSE(fs::exists(tmp));
}

core::Bytes basicZeroPage(uint32_t txttab, uint16_t link) {
  // A 64 KiB RAM image with BASIC's pointers stored high byte first. A link of 0 at txttab means
  // an empty program, which ends two bytes on; a nonzero link looks like a program already there,
  // and the load refuses.
  core::Bytes ram(65536, 0);
  ram[0x19] = static_cast<uint8_t>(txttab >> 8), ram[0x1A] = static_cast<uint8_t>(txttab);
  ram[0x1B] = static_cast<uint8_t>((txttab + 2) >> 8), ram[0x1C] = static_cast<uint8_t>(txttab + 2);
  ram[0x27] = 0x7F, ram[0x28] = 0xFF;
  ram[txttab] = static_cast<uint8_t>(link >> 8), ram[txttab + 1] = static_cast<uint8_t>(link);
  return ram;
}

// The board's log lines of one kind, without the kind.
std::vector<std::string> logged(boardtest::BoardLink& board, const std::string& kind) {
  std::vector<std::string> out;
  for (const auto& l : board.Log())
    if (l.starts_with(kind + " ")) out.push_back(l.substr(kind.size() + 1));
  return out;
}

TEST_F(Hooks, PostBootLoadsRunsAndTypes) {
  fs::path prog = dir_.path() / "p.bas";
  WriteFile(prog, "10 X=1\n");
  // 52554e0d is RUN and a carriage return, sent only after a good load. The verb gets LIST with
  // its line feed kept (0a), while serial typing sends one message per character, led by c1, with
  // the line feed turned into 0d. 0x05FF is one below the lowest accepted TXTTAB.
  struct {
    const char* what;
    uint32_t txttab;
    uint16_t link;
    bool serial;
    std::vector<std::string> lines;
    std::vector<std::string> typed;  // "type" data in hex, or C_PUTCHAR messages
  } cases[] = {
      {"loaded", 0x2601, 0, false, {"pak: loaded startup.bas (" + prog.string() + ")"}, {"52554e0d", "4c4953540a"}},
      {"load fails", 0x2601, 0x2609, true,
       {"pak: startup.bas load failed: Program already in RAM. Please type NEW before ~load"}, {"c14c", "c10d"}},
      {"never ready", 0x05FF, 0, false, {"pak: startup.bas timed out waiting for BASIC TXTTAB"}, {"4c4953540a"}},
  };
  auto mirror = std::make_shared<Coco1Ram>();
  // The readiness poll reads nothing until a mirror is stored.
  the_ram.store(mirror);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    boardtest::BoardLink board(basicZeroPage(c.txttab, c.link));
    LogCapture log;
    PakHooks h;
    h.BasFilePath = prog.string();
    h.TypeText = c.serial ? "L\n" : "LIST\n";
    h.TypeSerial = c.serial;
    h.TypeDelayMs = 0;
    RunPostBootHooks(h, kQuick);
    std::vector<std::string> lines = log.Lines();
    // Keeps the hooks' own lines and drops what other code logged during the run.
    std::erase_if(lines, [](const std::string& l) { return !l.starts_with("pak: "); });
    EXPECT_EQ(lines, c.lines);
    std::vector<std::string> typed;
    for (const auto& r : logged(board, "rpc")) {
      size_t at = r.find("\"method\": \"type\"");
      if (at == std::string::npos) continue;
      // 9 is the length of the search text itself, so d is where the hex digits begin.
      size_t d = r.find("\"data\": \"") + 9;
      typed.push_back(r.substr(d, r.find('"', d) - d));
    }
    // Messages are appended after the RPCs whatever their order in time, so a row should expect
    // typing by one of the two ways, not both.
    for (const auto& m : logged(board, "msg"))
      if (m.starts_with("c1")) typed.push_back(m);
    EXPECT_EQ(typed, c.typed);
    // BasTempFile is false here, so the program is the user's own and must survive the run.
    EXPECT_TRUE(fs::exists(prog));
  }
  the_ram.store(nullptr);
}

TEST_F(Hooks, PostBootLoadWaitsForARunningConsoleCommand) {
  fs::path prog = dir_.path() / "p.bas";
  WriteFile(prog, "10 X=1\n");
  auto mirror = std::make_shared<Coco1Ram>();
  the_ram.store(mirror);
  boardtest::BoardLink board(basicZeroPage(0x2601, 0));
  PakHooks h;
  h.BasFilePath = prog.string();
  h.Autorun = false;
  std::unique_lock<std::mutex> command(uCmdMu);  // a ~ command is running
  std::thread task([&] { RunPostBootHooks(h, kQuick); });
  // Longer than the 400 ms BASIC wait, so the task has finished polling and is held at the lock.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // The link at $2601 and the line number at $2603 take two bytes each, so the first character of
  // the line lands at $2605: X, or 0x58, once loaded.
  EXPECT_EQ(board.Ram()[0x2605], 0);
  // Must come before the join, which would otherwise wait forever for a task that is itself
  // waiting for the lock.
  command.unlock();
  task.join();
  EXPECT_EQ(board.Ram()[0x2605], 0x58);
  the_ram.store(nullptr);
}

}  // namespace
