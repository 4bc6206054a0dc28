/*
 * Pins down what a cold init of a board accepts and the exact lines it fails with, without needing
 * a board. The label, escaping and reply-judging functions are called on plain values; the image
 * search, the checks and the volume search run against small file trees built in a scratch
 * directory. Because the default image places are partly relative, that directory is also the
 * process's working directory. The global UF2_PATH steers coldInitChecks, so tests that use it set
 * it first and the fixture puts it back. Failures are compared as whole messages, so a change of
 * wording breaks these tests.
 */
#include "maintenance/cold_init.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "base/options.h"
#include "base/process.h"
#include "link/roderov.h"
#include "maintenance/testing/uf2_image.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A scratch directory that is also the working directory while the test runs.
class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/coldinitXXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    saved_ = fs::current_path();
    fs::current_path(root_);
    // UF2_PATH is a process-wide option that the tests assign to; without this copy one test's
    // image path would leak into the next.
    savedUf2_ = UF2_PATH;
  }
  void TearDown() override {
    UF2_PATH = savedUf2_;
    // The process must leave the scratch directory before it is removed, or later tests would
    // start in a working directory that no longer exists.
    fs::current_path(saved_);
    fs::remove_all(root_);
  }
  // Writes content to rel under the scratch directory, making missing parent directories and
  // replacing an earlier file of that name. The stream is a temporary, so the file is flushed and
  // closed before the absolute path is returned.
  std::string File(const std::string& rel, const std::string& content = uf2test::Uf2Image(2)) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << content;
    return (root_ / rel).string();
  }
  // lchown changes a symbolic link itself and not its target, which the case with another user's
  // link depends on. Giving a file away needs root.
  void GiveAway(const std::string& rel) { ASSERT_EQ(::lchown((root_ / rel).c_str(), 65534, 65534), 0) << rel; }
  fs::path root_, saved_;
  std::string savedUf2_;
};

TEST(TclEscapeArg, QuotesOneWord) {
  // Without the C++ escapes the expected word is "a\$b\[]" in double quotes: the dollar and the
  // opening bracket get a backslash, while the closing bracket needs none once no command
  // substitution is open.
  EXPECT_EQ(tclEscapeArg("a$b[]"), "\"a\\$b\\[]\"");
  // An empty text must still give a pair of quotes, since with nothing there Tcl would see no word
  // at all.
  EXPECT_EQ(tclEscapeArg(""), "\"\"");
  EXPECT_EQ(tclEscapeArg("my home net"), "\"my home net\"");
  // Newline, carriage return and tab have short escapes; the other control bytes are written as a
  // backslash, x and two hex digits.
  EXPECT_EQ(tclEscapeArg("a\nb\r\tc\x01\x7f"), "\"a\\nb\\r\\tc\\x01\\x7f\"");
}

// Debian's tclsh reads each escaped word back: it must give the text unchanged.
TEST_F(InScratchDir, TclshReadsEveryEscapedWordBackUnchanged) {
  const std::string tclsh = FindProgram("tclsh");
  ASSERT_FALSE(tclsh.empty()) << "tclsh (Debian package tcl) is needed";
  // The last text is split into two literals because C++ would otherwise read the a and b as more
  // digits of the hex escape. It asks the same of Tcl: the escape for byte 1 must not swallow the
  // letters after it.
  const std::vector<std::string> texts = {
      "plain",        "with blanks  inside", "$HOME",       "$x(y)",        "[exec id]",  "]",
      "\"quoted\"",   "back\\slash",         "ends with \\", "",             "héllo ü €",  "line\nfeed",
      "cr\r tab\t",   "\x01\x1f\x7f",         "p$a[s]\"s\\w", "{brace} ;semi", "\\n literal", "\x01" "ab",
  };
  for (const auto& text : texts) {
    // The script fixes the output encoding and line ending and prints without a final newline, so
    // the captured output can be compared byte for byte whatever the locale is.
    File("t.tcl", "fconfigure stdout -translation lf -encoding utf-8\nset x " + tclEscapeArg(text) +
                      "\nputs -nonewline $x\n");
    auto r = RunProgram(tclsh, {"tclsh", "-encoding", "utf-8", (root_ / "t.tcl").string()}, true, 10s, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r.value().status, 0) << tclEscapeArg(text);
    EXPECT_EQ(r.value().output, text) << tclEscapeArg(text);
  }
}

TEST(ColdInitLabel, FamilyVersionAndTheIdTwice) {
  // Only the family, the version and the id are passed in; p=1 and mhz=250 are supplied by
  // coldInitLabel.
  EXPECT_EQ(coldInitLabel("vexa", "42m", "lab1"), "p=1,b=vexa,v=42m,mhz=250,id=lab1,name=lab1");
}

TEST_F(InScratchDir, SafetyChecksInOrder) {
  const std::string image = File("fw/vexa42m.uf2");
  const std::string m = "just-cold-init-vexa42m";
  const std::string safety =
      m + ": safety check failed: you MUST explicitly pass -wire=/dev/ttyACM... (refusing to guess a board)";
  // Blanks around an id are trimmed before it is judged, so "  lab1 " passes and three blanks are
  // reported as "". For the length case, the fixed text of this label takes 34 bytes and the id
  // appears twice: 34 + 2 * 230 = 494. With the limit of 256 the longest id that fits here has 111
  // characters.
  struct Case {
    bool explicitWire;
    std::string wire, id, want;  // want: the failure line, or the label when the checks pass
  } cases[] = {
      {false, "/dev/ttyACM0", "lab1", safety},
      {true, "", "lab1", safety},
      {false, "id=lab1", ",", safety},  // the first check wins
      {true, "id=lab1", "lab1",
       m + ": -wire must be a concrete serial device path (e.g. /dev/ttyACM0), not a label selector \"id=lab1\""},
      {true, "/dev/ttyACM0", "  lab1 ", "p=1,b=vexa,v=42m,mhz=250,id=lab1,name=lab1"},
      {true, "/dev/ttyACM0", "   ", m + ": invalid board id \"\" (must be printable non-space ASCII without ',' or '=')"},
      {true, "/dev/ttyACM0", "a,b", m + ": invalid board id \"a,b\" (must be printable non-space ASCII without ',' or '=')"},
      {true, "/dev/ttyACM0", "x=y", m + ": invalid board id \"x=y\" (must be printable non-space ASCII without ',' or '=')"},
      {true, "/dev/ttyACM0", ".", m + ": invalid board id \".\" (must be printable non-space ASCII without ',' or '=')"},
      {true, "/dev/ttyACM0", "a b", m + ": invalid board id \"a b\" (must be printable non-space ASCII without ',' or '=')"},
      {true, "/dev/ttyACM0", std::string(230, 'k'), m + ": Label is 494 bytes, max is 256"},
  };
  // A good image is in place for the whole table, so a failure can come only from the wire, the id
  // or the label.
  UF2_PATH = image;
  for (const auto& c : cases) {
    auto got = coldInitChecks(kColdInitVexa42m, c.id, c.explicitWire, c.wire);
    if (got.ok()) {
      EXPECT_EQ(got.value().label, c.want) << c.id;
      // One row of the table passes, and its id was given with blanks around it; the plan must
      // carry the trimmed form.
      EXPECT_EQ(got.value().id, "lab1");
      EXPECT_EQ(got.value().image.path, image);
    } else {
      EXPECT_EQ(got.error().Message(), c.want) << c.id;
    }
  }
  // The image is searched for last: without -wire a bad -uf2 is never looked at.
  UF2_PATH = (root_ / "fw").string();
  EXPECT_EQ(coldInitChecks(kColdInitVexa42m, "lab1", false, "/dev/ttyACM0").error().Message(), safety);
  EXPECT_EQ(coldInitChecks(kColdInitVexa42m, "lab1", true, "/dev/ttyACM0").error().Message(),
            m + ": invalid -uf2 path \"" + UF2_PATH + "\": is a directory");
}

TEST_F(InScratchDir, Uf2OptionIsTheOnlyCandidate) {
  File("vexa42m.uf2");  // a default place that must not be searched
  const std::string empty = File("empty.uf2", "");
  const std::string good = File("good.uf2");
  // An image may start with the errata block ahead of its own blocks and must still count as UF2.
  const std::string errataFirst = File("errata.uf2", uf2test::Rp2350ErrataBlock() + uf2test::Uf2Image(3));
  const std::string text = File("text.uf2", "UF2\n");
  const std::string dir = (root_ / "bin").string();
  fs::create_directories(dir);
  // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never ends.
  // Both rows therefore need the kind of file to be judged before its content is read, or the test
  // would hang.
  const std::string fifo = (root_ / "fifo.uf2").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string uf2, want;
  } cases[] = {
      {good, good},
      {errataFirst, errataFirst},
      {text, "invalid -uf2 path \"" + text + "\": not a UF2 image"},
      {empty, "invalid -uf2 path \"" + empty + "\": file is empty"},
      {dir, "invalid -uf2 path \"" + dir + "\": is a directory"},
      {fifo, "invalid -uf2 path \"" + fifo + "\": not a regular file"},
      {"/dev/zero", "invalid -uf2 path \"/dev/zero\": not a regular file"},
      {"missing.uf2", "invalid -uf2 path \"missing.uf2\": stat missing.uf2: No such file or directory"},
  };
  for (const auto& c : cases) {
    // A usable vexa42m.uf2 lies in the working directory, yet a bad option must end in its own
    // error: falling back to a default would flash an image the user did not name.
    auto got = findDefaultBoardUf2In("vexa42m.uf2", "vexa42m", c.uf2, "/opt/x/bin");
    EXPECT_EQ(got.ok() ? got.value().path : got.error().Message(), c.want) << c.uf2;
  }
}

TEST_F(InScratchDir, DefaultPlacesInOrder) {
  // The directory is itself called bin, so "next to the program" and "bin beside the program's
  // parent" are the same path. That is why the failure message below lists inst/bin twice.
  const std::string exeDir = (root_ / "inst" / "bin").string();
  const std::string i = "brontil7q.uf2";
  auto find = [&](const std::optional<std::string>& d) {
    auto got = findDefaultBoardUf2In(i, "brontil7q", "", d);
    return got.ok() ? got.value().path : got.error().Message();
  };
  const std::string root = root_.string();
  EXPECT_EQ(find(exeDir), "could not find brontil7q.uf2 (checked [bin/brontil7q.uf2 build/brontil7q.uf2 brontil7q.uf2 " +
                              root + "/inst/bin/brontil7q.uf2 " + root + "/inst/bin/brontil7q.uf2 " + root +
                              "/inst/build/brontil7q.uf2 " + root +
                              "/inst/brontil7q.uf2]; build with 'make brontil7q' or pass -uf2=...)");
  // Without a program directory only the three places relative to the working directory are left.
  EXPECT_EQ(find(std::nullopt),
            "could not find brontil7q.uf2 (checked [bin/brontil7q.uf2 build/brontil7q.uf2 brontil7q.uf2]; build with "
            "'make brontil7q' or pass -uf2=...)");
  // From here the files are added from the last place towards the first, so each usable newcomer
  // must take over from the one found before.
  File("inst/brontil7q.uf2");
  EXPECT_EQ(find(exeDir), root + "/inst/brontil7q.uf2");
  File("inst/build/brontil7q.uf2");
  EXPECT_EQ(find(exeDir), root + "/inst/build/brontil7q.uf2");
  File("bin/brontil7q.uf2", "");  // empty: passed over
  fs::create_directories(root_ / "build" / i);  // a directory: passed over
  EXPECT_EQ(find(exeDir), root + "/inst/build/brontil7q.uf2");
  File("brontil7q.uf2");
  EXPECT_EQ(find(exeDir), "brontil7q.uf2");
  // The first usable file found is the image: one that is not a UF2 image is
  // refused, not passed over.
  File("bin/brontil7q.uf2", "firmware notes\n");
  EXPECT_EQ(find(exeDir),
            "found bin/brontil7q.uf2: not a UF2 image (build with 'make brontil7q' or pass -uf2=...)");
}

// Each default place is walked: a part missing is as absent, a place another
// user could change is passed over with its line, and only a held one is read.
TEST_F(InScratchDir, OnlyAHeldImageIsTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string r = root_.string();
  const std::string theirs = "bin/vexa42m.uf2: " + r + "/bin is owned by another user";
  // Each row puts something at bin, which is searched before build. An empty result list means bin
  // was skipped as though absent; a line is due only where an image was there to take and its
  // place was not held.
  struct Case {
    const char* name;
    std::function<void()> setup;  // build/vexa42m.uf2 stands in each
    std::string want;                          // the path taken
    std::vector<std::string> lines;            // "PATH | WHY" for each passed over
  } cases[] = {
      {"no bin", [] {}, "build/vexa42m.uf2", {}},
      {"the user's own bin", [this] { File("bin/vexa42m.uf2"); }, "bin/vexa42m.uf2", {}},
      {"another user's bin with an image",
       [this] {
         File("bin/vexa42m.uf2");
         GiveAway("bin");
       },
       "build/vexa42m.uf2", {"bin/vexa42m.uf2 | " + theirs}},
      {"another user's bin holding nothing",
       [this] {
         fs::create_directories(root_ / "bin");
         GiveAway("bin");
       },
       "build/vexa42m.uf2", {}},
      {"another user's empty image in the user's own bin",
       [this] {
         File("bin/vexa42m.uf2", "");
         GiveAway("bin/vexa42m.uf2");
       },
       "build/vexa42m.uf2", {}},
      {"another user's link to the user's own images",
       [this] {
         File("mine/vexa42m.uf2");
         // The target belongs to the user, but whoever owns the link can point it elsewhere, so
         // the link's owner decides.
         fs::create_directory_symlink(root_ / "mine", root_ / "bin");
         GiveAway("bin");
       },
       "build/vexa42m.uf2", {"bin/vexa42m.uf2 | bin/vexa42m.uf2: " + r + "/bin is a link owned by another user"}},
      {"the user's own link to nowhere",
       [this] { fs::create_directory_symlink(root_ / "gone", root_ / "bin"); }, "build/vexa42m.uf2",
       {}},
  };
  for (const auto& c : cases) {
    // remove_all deletes a symbolic link without following it, so the link's target in mine has to
    // be removed on its own.
    fs::remove_all(root_ / "bin");
    fs::remove_all(root_ / "mine");
    File("build/vexa42m.uf2");
    c.setup();
    std::vector<std::string> passed;
    auto note = [&](const std::string& path, const std::string& why) { passed.push_back(path + " | " + why); };
    // No program directory is given, which keeps the search to bin, build and the working
    // directory.
    auto got = findDefaultBoardUf2In("vexa42m.uf2", "vexa42m", "", std::nullopt, note);
    EXPECT_EQ(got.ok() ? got.value().path : got.error().Message(), c.want) << c.name;
    EXPECT_EQ(passed, c.lines) << c.name;
  }
}

// The image is read once: the plan holds the bytes the volume gets, whatever
// becomes of the file after the checks.
TEST_F(InScratchDir, ThePlanHoldsTheImageAsChecked) {
  const std::string bytes = uf2test::Rp2350ErrataBlock() + uf2test::Uf2Image(4);
  UF2_PATH = File("fw.uf2", bytes);
  auto plan = coldInitChecks(kColdInitVexa42m, "lab1", true, "/dev/ttyACM0");
  ASSERT_TRUE(plan.ok()) << plan.error().Message();
  // The file shrinks to its first 512 bytes, the size of one UF2 block, so a plan that went back
  // to the file would compare unequal.
  File("fw.uf2", bytes.substr(0, 512));
  EXPECT_EQ(plan.value().image.image, core::Bytes(bytes.begin(), bytes.end()));
}

TEST_F(InScratchDir, BootselVolumesOnceEachInPatternOrder) {
  const std::string r = root_.string();
  for (const auto& v : {"media/u/RP2350", "run/media/u/RP2350", "media/w/RP2040"}) File(std::string(v) + "/INFO_UF2.TXT");
  fs::create_directories(root_ / "media/w/RPEMPTY");  // no INFO_UF2.TXT: not a boot loader's volume
  // The named user's own mount roots come first, then the wildcard ones. Both RP2350 volumes match
  // a wildcard too, yet each is listed once, at its earlier position.
  EXPECT_EQ(findLinuxBootselMountsUnder(r, "u"),
            (std::vector<std::string>{r + "/media/u/RP2350", r + "/run/media/u/RP2350", r + "/media/w/RP2040"}));
  // With no user name only the wildcard order is left: what is under media, for u and w alike,
  // comes before run/media.
  EXPECT_EQ(findLinuxBootselMountsUnder(r, ""),
            (std::vector<std::string>{r + "/media/u/RP2350", r + "/media/w/RP2040", r + "/run/media/u/RP2350"}));
}

// The user's own mount root and "/media/*" reach one volume under two
// spellings unless the user name is joined as a path.
TEST_F(InScratchDir, AUserNameSpelledAsAPathFindsOneVolume) {
  const std::string r = root_.string();
  File("media/u/RP2350/INFO_UF2.TXT");
  // Pasted in as plain text, "u/" would give media/u//RP2350, which differs as a string from the
  // media/u/RP2350 found by the wildcard, and the volume would be listed twice.
  for (const char* user : {"u/", "u//", "./u", "u/."}) {
    EXPECT_EQ(findLinuxBootselMountsUnder(r, user), std::vector<std::string>{r + "/media/u/RP2350"}) << user;
  }
}

TEST(ColdInitJudgements, BoardAnswers) {
  auto reply = [](int32_t status, const std::string& data) {
    RpcResponse r;
    r.Status = status;
    r.Data = core::Bytes(data.begin(), data.end());
    return r;
  };
  const std::string label = "p=1,b=vexa,v=42m,mhz=250,id=lab1,name=lab1";
  // The NUL is built as a string of length one, because appending a "\0" literal would add
  // nothing.
  EXPECT_TRUE(labelReadbackMatches(reply(0, label + "\r\n" + std::string(1, '\0')).Data, label));
  EXPECT_TRUE(labelReadbackMatches(reply(0, label + "  ").Data, label));
  // Only trailing padding is forgiven. A leading blank or a label cut short is a mismatch.
  EXPECT_FALSE(labelReadbackMatches(reply(0, " " + label).Data, label));
  EXPECT_FALSE(labelReadbackMatches(reply(0, label.substr(0, 20)).Data, label));

  const core::Error timeout = core::Errorf("RodeROV timeout");
  // Here blanks are dropped on both sides, but the rest must be the whole id: lab12 does not pass
  // for lab1. A bad status or a call error outweighs matching data.
  EXPECT_TRUE(tclLabelIdMatches(reply(0, " lab1\r\n"), {}, "lab1"));
  EXPECT_FALSE(tclLabelIdMatches(reply(0, "lab12"), {}, "lab1"));
  EXPECT_FALSE(tclLabelIdMatches(reply(1, "lab1"), {}, "lab1"));
  EXPECT_FALSE(tclLabelIdMatches(reply(0, "lab1"), timeout, "lab1"));

  EXPECT_TRUE(tclLaunchAccepted(reply(0, ""), {}));
  // A launch may end the Tcl session that was asked to start it, so the bye status counts as
  // accepted besides 0.
  EXPECT_TRUE(tclLaunchAccepted(reply(kStatusTclBye, ""), {}));
  EXPECT_FALSE(tclLaunchAccepted(reply(1, ""), {}));
  EXPECT_FALSE(tclLaunchAccepted(reply(-1, ""), timeout));

  // The E entry must be found among other clocks and must read ACTIVE; the right text with a
  // failing status is not enough.
  EXPECT_TRUE(eClockPresent(reply(0, "Q=ACTIVE E=ACTIVE\n"), {}));
  EXPECT_FALSE(eClockPresent(reply(0, "E=IDLE"), {}));
  EXPECT_FALSE(eClockPresent(reply(1, "E=ACTIVE"), {}));
  EXPECT_FALSE(eClockPresent(reply(-1, ""), timeout));
}

}  // namespace
