/*
 * Checks how a pak is mounted, from the text of its manifest to the writable copies on disk. The
 * first tests parse manifest text alone and apply the result to the global options; the rest build
 * archives or directories in a scratch directory, mount them, and compare log lines, directory
 * entries and file contents. Mounting changes global state, so the fixtures save the active mount
 * and TMPDIR and put them back. DirPakTest builds on the archive fixture and adds a directory pak
 * with links and a pipe.
 */
#include "services/pak.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/options.h"
#include "base/testing/log_capture.h"
#include "services/testing/pak_archives.h"

namespace {

using namespace paktest;

// Lets a test give the manifest as a string instead of a file.
PakManifest Parse(const std::string& text) {
  std::istringstream in(text);
  return parseManifestReader(in);
}

// Later lines replace single values but add to lists, and both rw and rw_drives fill the same
// list. Unknown keys, lines without "=" and numbers that do not parse in full, such as "1x" or
// "+-1", leave the manifest as it was.
TEST(PakManifest, Lines) {
  struct Case {
    std::string text;
    PakManifest want;
  };
  // Starts from an empty manifest, so a case names only the fields it expects to change and the
  // comparison still covers the others.
  auto m = [](auto fill) {
    PakManifest x;
    fill(x);
    return x;
  };
  const std::vector<Case> cases = {
      {"OS9_Level = 2 # Level 2\n", m([](auto& x) { x.Os9Level = 2, x.HasOs9Level = true; })},
      {"os9_level=+1\n", m([](auto& x) { x.Os9Level = 1, x.HasOs9Level = true; })},
      {"os9_level = -3", m([](auto& x) { x.Os9Level = -3, x.HasOs9Level = true; })},
      {"os9_level = two\nos9_level=1x\nos9_level=+-1\nos9_level=\n", {}},
      {"pass_ctrl_c = TRUE\n", m([](auto& x) { x.HasPassCtrlC = true; })},
      {"pass_ctrl_c = yes\ncoco3_display=1\n", m([](auto& x) {
         // The Has flag records that the key was present, and the value is kept apart from it:
         // "yes" sets both, while "TRUE" sets only the flag because true is recognised in lower
         // case alone.
         x.HasPassCtrlC = x.PassCtrlC = true;
         x.HasCoco3 = x.Coco3Display = true;
       })},
      {"coco3_display = true\ncoco3_display = no\n", m([](auto& x) { x.HasCoco3 = true; })},
      {"terminal=Readline\n", m([](auto& x) { x.Terminal = "readline"; })},
      {"rw = a.dsk, b.dsk\nrw_drives = c.dsk\n", m([](auto& x) { x.RwFiles = {"a.dsk", "b.dsk", "c.dsk"}; })},
      {"boards = coco3, ,mega ,\n", m([](auto& x) { x.Boards = {"coco3", "mega"}; })},
      {"# name = a\n; name = b\n\n   \nno equals here\nNAME\t= Zork \r\n", m([](auto& x) { x.Name = "Zork"; })},
      {"name = first\nname = second\nunknown = x\n", m([](auto& x) { x.Name = "second"; })},
      {"name = A#B\nversion = 1\t#2\ndescription = x # y # z\n", m([](auto& x) {
         // A comment starts at the first "#" that follows a space. "A#B" has no space and "1\t#2"
         // has a tab, so both are kept whole, while "x # y # z" is cut to "x".
         x.Name = "A#B";
         x.Version = "1\t#2";
         x.Description = "x";
       })},
      {"description = #hash first\n", m([](auto& x) { x.Description = "#hash first"; })},
      {"name = a = b\n", m([](auto& x) { x.Name = "a = b"; })},
      {"name = no newline at end", m([](auto& x) { x.Name = "no newline at end"; })},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

TEST(PakManifest, ALongLineEndsTheReading) {
  // The longest line that is still read, one byte short of 65536.
  const std::string longest(65535, 'x');
  PakManifest fits = Parse("version = 1\n" + longest + "\nname = after\n");
  EXPECT_EQ(fits.Version, "1");
  EXPECT_EQ(fits.Name, "after");

  // The CR counts: 65535 bytes and a CR make a line too long.
  for (const std::string& tooLong : {std::string(65536, 'x'), longest + "\r"}) {
    PakManifest cut = Parse("version = 1\n" + tooLong + "\nname = after\n");
    // What was read before the long line is kept, and what follows it is never seen, so the name
    // stays empty.
    EXPECT_EQ(cut.Version, "1");
    EXPECT_EQ(cut.Name, "");
  }
}

// Copies the global options when it is made and writes them back when it goes out of scope, which
// also covers a test that returns early.
struct SavedOptions {
  bool passCtrlC = PASS_CTRL_C, coco3 = COCO3, cooked = COOKED, readline = READLINE;
  int32_t level = LEVEL;
  ~SavedOptions() {
    PASS_CTRL_C = passCtrlC, COCO3 = coco3, COOKED = cooked, READLINE = readline, LEVEL = level;
  }
};

// An option the user gave is left alone, and a manifest value fills in the others. Naming either
// terminal option on the command line blocks the manifest's terminal line, as "cooked" does for
// "terminal=readline". An unknown terminal such as vt100 changes nothing.
TEST(PakManifest, DefaultsNeverOverrideExplicitOptions) {
  struct Case {
    std::string manifest;
    std::set<std::string> given;
    bool passCtrlC, coco3, cooked, readline;
    int32_t level;
  };
  // The options start as false, false, false, false, 0 in every case.
  const std::vector<Case> cases = {
      {"pass_ctrl_c=true\nos9_level=2\ncoco3_display=yes\nterminal=cooked\n", {}, true, true, true, false, 2},
      {"pass_ctrl_c=true\nos9_level=2\ncoco3_display=yes\nterminal=readline\n",
       {"pass_ctrl_c", "level", "coco3"}, false, false, false, true, 0},
      {"terminal=readline\n", {"cooked"}, false, false, false, false, 0},
      {"terminal=cooked\n", {"readline"}, false, false, false, false, 0},
      {"terminal=vt100\n", {}, false, false, false, false, 0},
      {"pass_ctrl_c=TRUE\n", {}, false, false, false, false, 0},
      {"os9_level=3\n", {}, false, false, false, false, 3},
      // Out of range stays out of range instead of wrapping into a good level.
      {"os9_level=4294967297\n", {}, false, false, false, false, INT32_MAX},
      {"name=x\n", {}, false, false, false, false, 0},
  };
  for (const Case& c : cases) {
    // Made anew in each round, so the options are restored before the next case sets its own start
    // values.
    SavedOptions saved;
    PASS_CTRL_C = COCO3 = COOKED = READLINE = false;
    LEVEL = 0;
    ApplyPakManifestDefaults(Parse(c.manifest), c.given);
    EXPECT_EQ(PASS_CTRL_C, c.passCtrlC) << c.manifest;
    EXPECT_EQ(COCO3, c.coco3) << c.manifest;
    EXPECT_EQ(COOKED, c.cooked) << c.manifest;
    EXPECT_EQ(READLINE, c.readline) << c.manifest;
    // 4294967297 is 2^32 + 1 and would become 1 if cut to 32 bits; the expected value is the
    // largest int32_t instead.
    EXPECT_EQ(LEVEL, c.level) << c.manifest;
  }
  // A value given on the command line wins also when it is true.
  SavedOptions saved;
  PASS_CTRL_C = true;
  ApplyPakManifestDefaults(Parse("pass_ctrl_c=no\n"), {"pass_ctrl_c"});
  EXPECT_TRUE(PASS_CTRL_C);
}

// Gives each test a scratch directory and no active mount. Helpers build an archive there, mount
// it and list a directory.
class PakMountTest : public ::testing::Test {
 protected:
  // A mount's temporary copies go under the test's own directory, never the real TMPDIR.
  void SetUp() override {
    savedPak_ = activePak;
    activePak.reset();
    const char* t = getenv("TMPDIR");
    // The value is copied because a later setenv may invalidate the pointer from getenv. An
    // optional keeps an unset variable apart from an empty one, so TearDown can restore either.
    savedTmp_ = t ? std::optional<std::string>(t) : std::nullopt;
    fs::create_directory(dir_.path() / "tmpdir");
    setenv("TMPDIR", (dir_.path() / "tmpdir").c_str(), 1);
  }
  void TearDown() override {
    activePak = savedPak_;
    if (savedTmp_) setenv("TMPDIR", savedTmp_->c_str(), 1);
    else unsetenv("TMPDIR");
  }

  fs::path Zip(const std::string& name, const Members& members) {
    fs::path p = dir_.path() / name;
    MakeZip(p, members);
    return p;
  }
  // With no state directory, the copies of a pak that lists writable members go to a temporary
  // directory under TMPDIR.
  std::shared_ptr<PakMount> Mount(const fs::path& p, const std::string& state = "") {
    auto m = MountPak(p.string(), state);
    EXPECT_TRUE(m.ok()) << m.error().Message();
    // A failed mount is reported above and gives null here, so callers assert on the pointer
    // before using it.
    return m.ok() ? m.value() : nullptr;
  }
  std::vector<std::string> Entries(const fs::path& d) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    // The iterator gives no fixed order, so the names are sorted to make comparisons stable.
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
  std::shared_ptr<PakMount> savedPak_;
  std::optional<std::string> savedTmp_;
};

// The manifest's name is matched ignoring case, but docs/manifest.txt does not count because it is
// not at the top level. When two names differ only in case, the one stored first is used.
TEST_F(PakMountTest, OnlyATopLevelManifestCountsAndTheFirstWins) {
  struct Case {
    Members members;
    std::string name;
  };
  const std::vector<Case> cases = {
      {{{"MANIFEST.TXT", "name = upper\n"}}, "upper"},
      {{{"docs/manifest.txt", "name = nested\n"}, {"game.bin", "x"}}, ""},
      {{{"Manifest.Txt", "name = first\n"}, {"manifest.txt", "name = second\n"}}, "first"},
      {{{"readme", "name = nope\n"}}, ""},
  };
  for (const Case& c : cases) {
    // Each round rewrites the same file and mounts again while the previous mount is still active,
    // so the check on activePak shows that the new mount takes its place.
    auto m = Mount(Zip("Game.pak", c.members));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Manifest.Name, c.name) << c.members[0].first;
    EXPECT_EQ(activePak, m);
  }
}

TEST_F(PakMountTest, NamesPathsAndFailures) {
  fs::path sub = dir_.path() / "x";
  fs::create_directory(sub);
  MakeZip(sub / "Game.pak", {{"a", "b"}});
  fs::path cwd = fs::current_path();
  // The next mount uses a relative path with a "." in it, to show that HostPath comes out absolute
  // and cleaned.
  fs::current_path(dir_.path());
  auto m = Mount("x/./Game.pak");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->HostPath, (sub / "Game.pak").string());
  EXPECT_FALSE(m->IsDir);
  EXPECT_EQ(m->BaseName, "Game.pak");
  EXPECT_EQ(m->VfsPath, "/pak/Game.pak");
  EXPECT_EQ(m->RwDir, "");

  WriteFile(dir_.path() / "plain.pak", "not a zip");
  struct Case {
    std::string path, prefix;
  };
  const std::vector<Case> cases = {
      {"missing.pak", "pak \"missing.pak\": stat " + (dir_.path() / "missing.pak").string() +
                          ": no such file or directory"},
      {"plain.pak", "pak \"plain.pak\" is not a valid zip archive: "},
  };
  // Only the prefix is compared, as the reason that follows "not a valid zip archive" is not fixed
  // by this test.
  for (const Case& c : cases) {
    auto r = MountPak(c.path, "");
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix);
  }
  fs::current_path(cwd);
  // Neither failed mount has disturbed the pak that was mounted before.
  EXPECT_EQ(activePak, m);
}

TEST_F(PakMountTest, NamesThatWouldLeaveTheStateDirectoryAreRefused) {
  fs::path state = dir_.path() / "state";
  // Dropping ".pak" leaves "", "." and "..". Joined to the state directory, the first two name
  // that directory itself and the third its parent, so none gives the pak a directory of its own.
  for (std::string name : {".pak", "..pak", "...pak"}) {
    fs::path p = dir_.path() / name;
    MakeZip(p, {{"manifest.txt", "rw = boot.dsk\n"}, {"boot.dsk", "DISK"}});
    auto r = MountPak(p.string(), state.string());
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "pak \"" + p.string() + "\": bad pak name");
  }
  auto root = MountPak("/", state.string());
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().Message(), "pak \"/\": bad pak name");
  // With the bad names accepted, the copy would have landed in one of these two places.
  EXPECT_FALSE(fs::exists(state / "boot.dsk"));
  EXPECT_FALSE(fs::exists(dir_.path() / "boot.dsk"));
  EXPECT_FALSE(activePak);
}

TEST_F(PakMountTest, WritableCopiesPersistInTheStateDirectory) {
  fs::path state = dir_.path() / "s";
  // Five names are listed but only three produce log lines, since "/" and ".." have no last
  // element to name a copy after. The name ../boot.dsk ends in boot.dsk, so it finds the copy the
  // first name has just made.
  fs::path pak = Zip("Game.pak", {{"manifest.txt", "rw = disks/boot.dsk, ../boot.dsk, /, .., SAVE.DAT\n"},
                                  {"disks/boot.dsk", "BOOT DISK"},
                                  {"save.dat", "SAVE"}});
  std::string rw = (state / "Game").string();
  {
    LogCapture logs;
    auto m = Mount(pak, state.string());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->RwDir, rw);
    EXPECT_FALSE(m->TempRw);
    EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                                "pak: staged writable copy /pak/rw/boot.dsk -> " + rw + "/boot.dsk",
                                "pak: reusing writable copy " + rw + "/boot.dsk",
                                "pak: staged writable copy /pak/rw/SAVE.DAT -> " + rw + "/SAVE.DAT",
                            }));
    EXPECT_EQ(ReadFile(rw + "/boot.dsk"), "BOOT DISK");
    EXPECT_EQ(ReadFile(rw + "/SAVE.DAT"), "SAVE");  // matched ignoring case
    EXPECT_EQ(Entries(rw), (std::vector<std::string>{"SAVE.DAT", "boot.dsk"}));
    struct stat st;
    ASSERT_EQ(stat(rw.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  // Stands for what a program wrote in an earlier run. The next mount must find the copy and leave
  // it alone, so all three names are reported as reused.
  WriteFile(rw + "/boot.dsk", "GUEST WROTE THIS");
  LogCapture logs;
  ASSERT_TRUE(Mount(pak, state.string()));
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"pak: reusing writable copy " + rw + "/boot.dsk",
                                                    "pak: reusing writable copy " + rw + "/boot.dsk",
                                                    "pak: reusing writable copy " + rw + "/SAVE.DAT"}));
  EXPECT_EQ(ReadFile(rw + "/boot.dsk"), "GUEST WROTE THIS");
}

TEST_F(PakMountTest, TwoMembersWithOneCopyNameShareIt) {
  fs::path state = dir_.path() / "s";
  // The two lists are joined in order, so a/boot.dsk is copied first and b/boot.dsk finds its name
  // taken.
  fs::path pak = Zip("GAME.PAK", {{"manifest.txt", "rw = a/boot.dsk\nrw_drives = b/boot.dsk\n"},
                                  {"a/boot.dsk", "A"},
                                  {"b/boot.dsk", "B"}});
  LogCapture logs;
  auto m = Mount(pak, state.string());
  ASSERT_TRUE(m);
  std::string rw = (state / "GAME.PAK").string();  // the extension is dropped only in lower case
  EXPECT_EQ(m->RwDir, rw);
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"pak: staged writable copy /pak/rw/boot.dsk -> " + rw +
                                                        "/boot.dsk",
                                                    "pak: reusing writable copy " + rw + "/boot.dsk"}));
  // The second member's content, "B", never reaches the disk.
  EXPECT_EQ(ReadFile(rw + "/boot.dsk"), "A");
}

// The writable directory is still made, and stays empty, when no listed member can be copied.
TEST_F(PakMountTest, AMissingMemberIsSkippedAndTheMountStands) {
  LogCapture logs;
  auto m = Mount(Zip("Game.pak", {{"manifest.txt", "rw = nope.dsk\n"}}));
  ASSERT_TRUE(m);
  EXPECT_EQ(logs.Lines(),
            (std::vector<std::string>{"pak: skipping rw member \"nope.dsk\": file does not exist"}));
  EXPECT_TRUE(m->TempRw);
  EXPECT_TRUE(fs::is_directory(m->RwDir));
  EXPECT_TRUE(Entries(m->RwDir).empty());  // no temporary file left behind
}

TEST_F(PakMountTest, TemporaryCopiesGoAtCleanup) {
  fs::path tmp = dir_.path() / "tmp";
  fs::create_directory(tmp);
  const char* old = getenv("TMPDIR");
  std::string saved = old ? old : "";
  // TMPDIR is changed for this one mount and put back before any assertion can end the test.
  setenv("TMPDIR", tmp.c_str(), 1);
  LogCapture logs;
  auto m = Mount(Zip("Game.pak", {{"manifest.txt", "rw = boot.dsk\n"}, {"boot.dsk", "DISK"}}));
  if (old) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->TempRw);
  EXPECT_EQ(fs::path(m->RwDir).parent_path(), tmp);
  // The random part of the name is not checked, only the prefix.
  EXPECT_EQ(fs::path(m->RwDir).filename().string().rfind("cordel-pak-rw-", 0), 0u);
  EXPECT_EQ(ReadFile(m->RwDir + "/boot.dsk"), "DISK");
  // Called twice on purpose: the second call finds the copies already gone and must do no harm.
  CleanupPak();
  CleanupPak();
  EXPECT_FALSE(fs::exists(m->RwDir));
  // Cleanup removes the copies only, never the pak.
  EXPECT_TRUE(fs::exists(dir_.path() / "Game.pak"));
}

TEST_F(PakMountTest, StateDirectoryThatCannotBeMade) {
  // A plain file stands where the state directory should be, so making a directory beneath it
  // fails with ENOTDIR.
  WriteFile(dir_.path() / "file", "");
  fs::path pak = Zip("Game.pak", {{"manifest.txt", "rw = boot.dsk\n"}, {"boot.dsk", "DISK"}});
  auto r = MountPak(pak.string(), (dir_.path() / "file").string());
  ASSERT_FALSE(r.ok());
  std::string file = (dir_.path() / "file").string();
  EXPECT_EQ(r.error().Message(),
            "create pak-state dir \"" + file + "/Game\": " + file + "/Game: " + core::ErrnoText(ENOTDIR));
  // A mount that fails while preparing its writable directory does not become the active one.
  EXPECT_FALSE(activePak);
}

// A small archive must not fill the disk or the memory.
TEST_F(PakMountTest, MembersThatExpandTooFarAreRefused) {
  fs::path state = dir_.path() / "s";
  // The number after "zeros:" is the real size in MiB, and a second number is the size in bytes
  // that the header claims. So liar.dsk expands to 300 MiB, over the limit of 256 MiB (268435456
  // bytes), while claiming 1024 bytes.
  fs::path pak = Zip("Bomb.pak", {{"manifest.txt", "rw = huge.dsk, liar.dsk, fine.dsk\n"},
                                  {"huge.dsk", "zeros:2048"},
                                  {"liar.dsk", "zeros:300:1024"},
                                  {"fine.dsk", "zeros:2"},
                                  {"startup.bas", "zeros:2"}});
  // Shows that the archive itself is small, so a check on its file size would not catch these
  // members.
  EXPECT_LT(fs::file_size(pak), 4u << 20);
  LogCapture logs;
  auto m = Mount(pak, state.string());
  ASSERT_TRUE(m);
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "pak: skipping rw member \"huge.dsk\": member is larger than 268435456 bytes");
  // Its header says 1 KiB: the bound holds on what comes out.
  EXPECT_EQ(lines[1], "pak: skipping rw member \"liar.dsk\": member is larger than 268435456 bytes");
  EXPECT_EQ(lines[2], "pak: staged writable copy /pak/rw/fine.dsk -> " + m->RwDir + "/fine.dsk");
  // The copies that were refused part way have left no partial file.
  EXPECT_EQ(Entries(m->RwDir), std::vector<std::string>{"fine.dsk"});
  EXPECT_EQ(fs::file_size(m->RwDir + "/fine.dsk"), 2u << 20);

  // Read whole at most 1 MiB.
  EXPECT_FALSE(m->readMemberBytes("startup.bas").second);
  auto small = m->readMemberBytes("MANIFEST.TXT");
  EXPECT_TRUE(small.second);
  EXPECT_EQ(std::string(small.first.begin(), small.first.end()), "rw = huge.dsk, liar.dsk, fine.dsk\n");
}

// Each listed name gets its own copy, named after its last element: names
// that differ only in letter case, or that point at one stored member, are
// copies of their own; only names with the same last element share one.
TEST_F(PakMountTest, EachNameGetsItsOwnCopyButOneLastElementSharesOne) {
  fs::path state = dir_.path() / "s";
  // The last name, disks/game.dsk, is not in the archive at all, yet it is reported as reused: an
  // existing copy is looked for before the member is.
  fs::path pak = Zip("Dup.pak", {{"manifest.txt", "rw = GAME.DSK, game.dsk, alias.dsk, disks/game.dsk\n"},
                                 {"game.dsk", "GAME"},
                                 {"alias.dsk", "same:game.dsk"}});
  LogCapture logs;
  auto m = Mount(pak, state.string());
  ASSERT_TRUE(m);
  const std::string rw = m->RwDir;
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "pak: staged writable copy /pak/rw/GAME.DSK -> " + rw + "/GAME.DSK",
                              "pak: staged writable copy /pak/rw/game.dsk -> " + rw + "/game.dsk",
                              "pak: staged writable copy /pak/rw/alias.dsk -> " + rw + "/alias.dsk",
                              "pak: reusing writable copy " + rw + "/game.dsk",
                          }));
  // Capitals sort before small letters, so GAME.DSK comes first.
  EXPECT_EQ(Entries(rw), (std::vector<std::string>{"GAME.DSK", "alias.dsk", "game.dsk"}));
  for (const char* copy : {"/GAME.DSK", "/game.dsk", "/alias.dsk"}) EXPECT_EQ(ReadFile(rw + copy), "GAME") << copy;
}

// What one pak writes in one start-up is bounded (lowered here through the
// test seam): a copy that would pass the bound is skipped, the rest go on.
// A copy cut short still counts what it wrote.
TEST_F(PakMountTest, CopiesThatWouldPassThePakBoundAreSkipped) {
  // Room for 3 MiB and 100 bytes. a.dsk and b.dsk take 2 MiB, leaving 1 MiB and 100 bytes.
  // liar.dsk claims 10 bytes, so it is started and then cut short, and what it wrote leaves too
  // little for the 1 MiB of c.dsk. empty.dsk needs nothing and still goes through.
  constexpr uint64_t kBound = (3u << 20) + 100;
  setenv("CORDEL_TEST_PAK_BOUND_BYTES", std::to_string(kBound).c_str(), 1);
  fs::path state = dir_.path() / "s";
  fs::path pak = Zip("Many.pak", {{"manifest.txt", "rw = a.dsk, b.dsk, liar.dsk, c.dsk, empty.dsk\n"},
                                  {"a.dsk", "zeros:1"},
                                  {"b.dsk", "zeros:1"},
                                  {"liar.dsk", "zeros:2:10"},  // says 10 bytes
                                  {"c.dsk", "zeros:1"},
                                  {"empty.dsk", ""}});
  LogCapture logs;
  auto m = Mount(pak, state.string());
  // Cleared right after the mount, so that a failed assertion below cannot leave the lowered bound
  // for later tests.
  unsetenv("CORDEL_TEST_PAK_BOUND_BYTES");
  ASSERT_TRUE(m);
  const std::string rw = m->RwDir;
  const std::string past = " would pass the " + std::to_string(kBound) + "-byte bound for one pak; skipping";
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{
                              "pak: staged writable copy /pak/rw/a.dsk -> " + rw + "/a.dsk",
                              "pak: staged writable copy /pak/rw/b.dsk -> " + rw + "/b.dsk",
                              "pak: staging liar.dsk" + past,
                              "pak: staging c.dsk" + past,  // it would have fitted, but for liar's start
                              "pak: staged writable copy /pak/rw/empty.dsk -> " + rw + "/empty.dsk",
                          }));
  // The copy cut short left nothing behind.
  EXPECT_EQ(Entries(rw), (std::vector<std::string>{"a.dsk", "b.dsk", "empty.dsk"}));
}

// Adds an unpacked pak at Game/ and a file beside it that no member name may reach.
class DirPakTest : public PakMountTest {
 protected:
  void SetUp() override {
    // Only the most derived SetUp is called by the framework, so the base one has to be called
    // here to clear the active mount and redirect TMPDIR.
    PakMountTest::SetUp();
    pak_ = dir_.path() / "Game";
    fs::create_directories(pak_ / "disks");
    WriteFile(dir_.path() / "host-secret", "HOST SECRET");
  }
  fs::path pak_;
};

TEST_F(DirPakTest, MembersAreReadBeneathThePakWithoutLinks) {
  WriteFile(pak_ / "manifest.txt", "name = dir\nrw = disks/boot.dsk, secret.dsk, pipe.dsk, up/host-secret, ../../host-secret\n");
  WriteFile(pak_ / "disks" / "boot.dsk", "BOOT");
  fs::create_symlink(dir_.path() / "host-secret", pak_ / "secret.dsk");
  // A link to the directory above the pak, so that up/host-secret would reach a real file if links
  // were followed in the middle of a path.
  fs::create_directory_symlink(dir_.path(), pak_ / "up");
  ASSERT_EQ(mkfifo((pak_ / "pipe.dsk").c_str(), 0644), 0);
  WriteFile(pak_ / "hook.bas", "10 PRINT");
  fs::path state = dir_.path() / "s";
  LogCapture logs;
  auto m = Mount(pak_, state.string());
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->IsDir);
  EXPECT_EQ(m->Manifest.Name, "dir");
  std::vector<std::string> lines = logs.Lines();
  // One line for each of the five listed names, in the order of the manifest.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "pak: staged writable copy /pak/rw/boot.dsk -> " + m->RwDir + "/boot.dsk");
  // Only the start is compared, because the cause after the colon depends on how the member was
  // refused.
  EXPECT_EQ(lines[1].rfind("pak: skipping rw member \"secret.dsk\": ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("pak: skipping rw member \"pipe.dsk\": ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[3].rfind("pak: skipping rw member \"up/host-secret\": ", 0), 0u) << lines[3];
  // ../../host-secret cleans to host-secret beneath the pak, which is not there.
  EXPECT_EQ(lines[4].rfind("pak: skipping rw member \"../../host-secret\": ", 0), 0u) << lines[4];
  EXPECT_EQ(Entries(m->RwDir), std::vector<std::string>{"boot.dsk"});

  struct Case {
    std::string member;
    bool found;
  };
  // A leading "/" or ".." is cleaned to the top of the pak, so those spellings find hook.bas.
  // Unlike in an archive, case matters here, so HOOK.BAS is not found. A directory and the empty
  // name are not members that can be read.
  const std::vector<Case> cases = {{"hook.bas", true},     {"/hook.bas", true},  {"../hook.bas", true},
                                   {"HOOK.BAS", false},    {"secret.dsk", false}, {"pipe.dsk", false},
                                   {"up/host-secret", false}, {"disks", false},   {"", false}};
  for (const Case& c : cases) EXPECT_EQ(m->readMemberBytes(c.member).second, c.found) << c.member;
  EXPECT_EQ(m->readMemberBytes("hook.bas").first, (core::Bytes{'1', '0', ' ', 'P', 'R', 'I', 'N', 'T'}));
}

TEST_F(DirPakTest, ThePaksNamesReachTheLogEscaped) {
  // ESC ]0; ... BEL would retitle the terminal; 0xC2 0x9B is a CSI in UTF-8.
  const std::string name = "\x1b]0;owned\x07\xc2\x9b.dsk", shown = "\\x1b]0;owned\\x07\\xc2\\x9b.dsk";
  // The three names reach the three messages that can carry one: a new copy, a reused copy and a
  // skipped member.
  WriteFile(pak_ / "manifest.txt", "rw = " + name + ", disks/" + name + ", gone\x1b[2J/x.dsk\n");
  WriteFile(pak_ / name, "BOOT");
  fs::path state = dir_.path() / "s";
  LogCapture logs;
  auto m = Mount(pak_, state.string());
  ASSERT_TRUE(m);
  // The copy on disk keeps the raw bytes in its name; only the log shows them escaped.
  EXPECT_EQ(ReadFile(m->RwDir + "/" + name), "BOOT");
  std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "pak: staged writable copy /pak/rw/" + shown + " -> " + m->RwDir + "/" + shown);
  EXPECT_EQ(lines[1], "pak: reusing writable copy " + m->RwDir + "/" + shown);
  // The cause names the path of the member's missing directory.
  EXPECT_EQ(lines[2], "pak: skipping rw member \"gone\\x1b[2J/x.dsk\": open " + pak_.string() +
                          "/gone\\x1b[2J: no such file or directory");
  for (const auto& line : lines) {
    // Searches each line for the raw bytes as well, so a path that slipped in unescaped elsewhere
    // in a message would be caught.
    for (const char* raw : {"\x1b", "\x07", "\x9b"}) EXPECT_EQ(line.find(raw), std::string::npos) << line;
  }
}

TEST_F(DirPakTest, ALinkedManifestIsNotRead) {
  WriteFile(dir_.path() / "elsewhere.txt", "name = linked\n");
  fs::create_symlink(dir_.path() / "elsewhere.txt", pak_ / "manifest.txt");
  auto m = Mount(pak_);
  ASSERT_TRUE(m);
  // The pak still mounts, and its manifest is the same as if there were none.
  EXPECT_EQ(m->Manifest, PakManifest{});
}

// A link planted where a copy goes is kept as it is and never written through.
TEST_F(DirPakTest, ALinkAtTheDestinationIsNeverFollowed) {
  WriteFile(pak_ / "manifest.txt", "rw = boot.dsk\n");
  WriteFile(pak_ / "boot.dsk", "BOOT");
  fs::path state = dir_.path() / "s";
  fs::create_directories(state / "Game");
  // The target is never created, so anything written through the link would make it appear.
  fs::path victim = dir_.path() / "victim";
  fs::create_symlink(victim, state / "Game" / "boot.dsk");
  LogCapture logs;
  auto m = Mount(pak_, state.string());
  ASSERT_TRUE(m);
  EXPECT_EQ(logs.Lines(),
            std::vector<std::string>{"pak: reusing writable copy " + (state / "Game" / "boot.dsk").string()});
  // fs::exists follows links, so this holds only as long as nothing was written through.
  EXPECT_FALSE(fs::exists(victim));
  EXPECT_TRUE(fs::is_symlink(state / "Game" / "boot.dsk"));

  // extractMemberTo itself never replaces what is there.
  WriteFile(state / "Game" / "keep.dsk", "KEEP");
  // Called directly because a mount skips names that already exist and would not get this far.
  core::Error err = m->extractMemberTo("boot.dsk", (state / "Game" / "keep.dsk").string());
  EXPECT_TRUE(err);
  EXPECT_EQ(ReadFile(state / "Game" / "keep.dsk"), "KEEP");
  // No temporary file from the failed extraction remains next to the two entries.
  EXPECT_EQ(Entries(state / "Game"), (std::vector<std::string>{"boot.dsk", "keep.dsk"}));
}

}  // namespace
