/*
 * Checks what is needed to flash a FujiNet hat: the platform refusal, the Wi-Fi command line and
 * its redaction, the esptool arguments, and the search for esptool and the four images. The string
 * helpers are called directly, while the search runs in a fixture that builds a scratch tree,
 * makes its work directory current and points PATH at an empty directory inside it. Tests place
 * files step by step and compare the search result, flattened to one string, after each step. The
 * current directory and PATH belong to the whole process, so the fixture puts both back before it
 * removes the tree.
 */
#include "maintenance/fujinet_hat.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace {

namespace fs = std::filesystem;

TEST(HatPlatform, OnlyLinuxOnX86_64) {
  // No value means the platform is accepted; a refusal is a whole line with its line end, quoting
  // the pair that was passed in.
  EXPECT_EQ(hatPlatformRefusal("linux", "amd64"), std::nullopt);
  EXPECT_EQ(hatPlatformRefusal("linux", "arm"),
            "just-cold-init-fujinet-esp32-devkitc: supported on Linux x86_64/amd64 only (current: linux/arm)\n");
  EXPECT_EQ(hatPlatformRefusal("darwin", "amd64"),
            "just-cold-init-fujinet-esp32-devkitc: supported on Linux x86_64/amd64 only (current: darwin/amd64)\n");
}

TEST(HatWifi, SplitAtTheFirstColon) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(splitSsidPass("home:secret"), P("home", "secret"));
  EXPECT_EQ(splitSsidPass("home"), P("home", ""));
  EXPECT_EQ(splitSsidPass(":secret"), P("", "secret"));
  // Only the first colon divides, so the pass phrase keeps its own colons, the trailing one
  // included; an SSID holding a colon cannot be given this way.
  EXPECT_EQ(splitSsidPass("home:a:b:"), P("home", "a:b:"));
}

TEST(HatWifi, EachValueIsOneTclWordAndThePassPhraseIsRedacted) {
  const std::string pass = "p$a[s]\"s\\w";
  const std::string line = fujinetWifiLine("my home net", pass);
  // Without the C++ escapes, p$a[s]"s\w becomes p\$a\[s]\"s\\w. Inside a quoted Tcl word $ and [
  // start a substitution, a quote ends the word and a backslash escapes, so these four get a
  // backslash; a lone ] is ordinary there.
  EXPECT_EQ(line, "fujinet wifi \"my home net\" \"p\\$a\\[s]\\\"s\\\\w\"");
  // An empty pass phrase still yields a quoted empty word, so the command keeps both of its
  // arguments.
  EXPECT_EQ(fujinetWifiLine("open", ""), "fujinet wifi \"open\" \"\"");
  // The line holds only the escaped form of this phrase, so a search for the raw one alone would
  // leave it in view.
  EXPECT_EQ(redactPassPhrase(line, pass), "fujinet wifi \"my home net\" \"***\"");
  // A board message quoting the value, raw or escaped, shows neither.
  EXPECT_EQ(redactPassPhrase("bad key " + pass + " in: " + line, pass), "bad key *** in: fujinet wifi \"my home net\" \"***\"");
  // An empty phrase occurs at every position of a text, so it must redact nothing.
  EXPECT_EQ(redactPassPhrase("no key given", ""), "no key given");
}

TEST(HatEsptool, ExactlyTheFlashCommand) {
  // Each offset is followed directly by the file written there, and the image paths are the given
  // directory plus a fixed name. The whole vector is compared, so a changed order or offset fails.
  EXPECT_EQ(esptoolArgs("/dev/ttyUSB0", "contrib/fujinet"),
            (std::vector<std::string>{"--port", "/dev/ttyUSB0", "--baud", "460800", "write-flash", "0x1000",
                                      "contrib/fujinet/bootloader.bin", "0x8000", "contrib/fujinet/partitions.bin",
                                      "0x10000", "contrib/fujinet/firmware.bin", "0x570000",
                                      "contrib/fujinet/littlefs.bin"}));
}

class Assets : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hatassetsXXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array, and
    // root_ can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "emptypath");
    saved_ = fs::current_path();
    // The search tries contrib/fujinet relative to the current directory; from here on that means
    // work/contrib/fujinet in the tree.
    fs::current_path(root_ / "work");
    // Copied into a string before setenv runs, because changing the variable may invalidate the
    // pointer getenv returned.
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    ::setenv("PATH", (root_ / "emptypath").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", savedPath_.c_str(), 1);
    // Leaves the tree before deleting it, so the process is not left in a directory that no longer
    // exists.
    fs::current_path(saved_);
    fs::remove_all(root_);
  }
  // Creates missing parent directories and replaces earlier content, so a test can call it again
  // for the same path. Without exec the file gets no execute permission of its own.
  std::string File(const std::string& rel, const std::string& content = "x", bool exec = false) {
    fs::create_directories((root_ / rel).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the mode changes or a search looks at it.
    std::ofstream(root_ / rel, std::ios::binary) << content;
    if (exec) ::chmod((root_ / rel).c_str(), 0755);
    return (root_ / rel).string();
  }
  // Passing "" for littlefs leaves a file that exists but is empty, which the search must treat as
  // missing.
  void Images(const std::string& dir, const std::string& littlefs = "fs") {
    for (const char* f : {"bootloader.bin", "partitions.bin", "firmware.bin"}) File(dir + "/" + f);
    File(dir + "/littlefs.bin", littlefs);
  }
  void Tool() { File("work/contrib/fujinet/esptool", "#!/bin/sh\n", true); }
  // lchown changes a link itself and not what it points to, which the link case below depends on.
  // It needs root.
  void GiveAway(const std::string& rel) { ASSERT_EQ(::lchown((root_ / rel).c_str(), 65534, 65534), 0) << rel; }
  // "TOOL | IMAGE DIRECTORY", or the error; passed_ gets "PATH | WHY" for each passed over.
  std::string Find(const std::string& home = "", const std::string& fw = "") {
    auto note = [&](const std::string& path, const std::string& why) { passed_.push_back(path + " | " + why); };
    // Assets are looked for both below inst/bin and below its parent inst. The callback appends to
    // passed_, which is not cleared here, so a test comparing it has to clear it first.
    auto got = findFujinetContribAssetsIn((root_ / "inst" / "bin").string(), home, fw, note);
    return got.ok() ? got.value().esptool + " | " + got.value().imageDir : got.error().Message();
  }
  fs::path root_, saved_;
  std::string savedPath_;
  std::vector<std::string> passed_;
};

// Places are filled from the least to the most preferred, so each new file must displace the
// previous answer: PATH, then .platformio, then inst/bin, then inst. The images stay in work
// throughout, so the second half of the result never changes.
TEST_F(Assets, EsptoolCandidatesInOrder) {
  const std::string r = root_.string();
  Images("work/contrib/fujinet");
  EXPECT_EQ(Find(r + "/home"), "esptool not found (checked contrib/fujinet/esptool, ~/.platformio, PATH)");
  File("emptypath/esptool", "#!/bin/sh\n", true);
  EXPECT_EQ(Find(r + "/home"), r + "/emptypath/esptool | contrib/fujinet");
  // Written without execute permission and still chosen over the executable one in PATH.
  File("home/.platformio/packages/tool-esptool/esptool");
  EXPECT_EQ(Find(r + "/home"), r + "/home/.platformio/packages/tool-esptool/esptool | contrib/fujinet");
  File("inst/bin/contrib/fujinet/esptool");
  EXPECT_EQ(Find(r + "/home"), r + "/inst/bin/contrib/fujinet/esptool | contrib/fujinet");
  File("inst/contrib/fujinet/esptool");
  EXPECT_EQ(Find(r + "/home"), r + "/inst/contrib/fujinet/esptool | contrib/fujinet");
  fs::create_directories(root_ / "work/contrib/fujinet/esptool");  // a directory is passed over
  EXPECT_EQ(Find(r + "/home"), r + "/inst/contrib/fujinet/esptool | contrib/fujinet");
}

TEST_F(Assets, ImageDirectoryNeedsAllFourNonEmptyImages) {
  const std::string r = root_.string();
  // With a tool already in the first place, only the image search decides the results below.
  File("work/contrib/fujinet/esptool");
  const std::string notFound =
      "FujiNet .bin images (bootloader/partitions/firmware/littlefs) not found in contrib/fujinet/ or "
      "fujinet-firmware/.pio/build/fujinet-coco-devkitc-brontil";
  Images("fw/.pio/build/fujinet-coco-devkitc-brontil", "");  // empty littlefs.bin
  EXPECT_EQ(Find("", r + "/fw"), notFound);
  Images("fw/.pio/build/fujinet-coco-devkitc-brontil");
  EXPECT_EQ(Find("", r + "/fw"), "contrib/fujinet/esptool | " + r + "/fw/.pio/build/fujinet-coco-devkitc-brontil");
  // The images from the step before are still there, but without a firmware path that tree is not
  // searched.
  EXPECT_EQ(Find("", ""), notFound);
  Images("inst/contrib/fujinet");
  EXPECT_EQ(Find("", r + "/fw"), "contrib/fujinet/esptool | " + r + "/inst/contrib/fujinet");
  // Three of four in the first place: the next one is taken.
  for (const char* f : {"bootloader.bin", "partitions.bin", "firmware.bin"}) File(std::string("work/contrib/fujinet/") + f);
  // A directory counts only as a whole: three images in the preferred place neither win nor get
  // completed from another place.
  EXPECT_EQ(Find("", r + "/fw"), "contrib/fujinet/esptool | " + r + "/inst/contrib/fujinet");
  File("work/contrib/fujinet/littlefs.bin");
  EXPECT_EQ(Find("", r + "/fw"), "contrib/fujinet/esptool | contrib/fujinet");
}

// Each candidate is walked: a part missing is as absent, a place another user
// could change is passed over with its line, and only a held one is taken.
TEST_F(Assets, OnlyAHeldToolAndHeldImagesAreTaken) {
  // Changing a file's owner to another user takes root, so other users see a skip and not a
  // failure.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to another user";
  const std::string r = root_.string();
  const std::string inst = r + "/inst/contrib/fujinet/esptool | " + r + "/inst/contrib/fujinet";
  const std::string own = "contrib/fujinet/esptool | contrib/fujinet";
  // Builds the expected line for a fault in a directory or link on the way: the candidate stays
  // relative as it was tried, the place at fault is absolute under work.
  auto theirs = [&](const std::string& file, const std::string& place, const std::string& why) {
    return "contrib/fujinet/" + file + " | contrib/fujinet/" + file + ": " + r + "/work/" + place + " " + why;
  };
  struct Case {
    const char* name;
    std::function<void()> setup;  // a tool and the images stand in inst/contrib/fujinet in each
    std::string want;
    std::vector<std::string> lines;  // "PATH | WHY" for each passed over
  } cases[] = {
      {"no contrib", [] {}, inst, {}},
      {"the user's own contrib", [this] {
         Tool();
         Images("work/contrib/fujinet");
       }, own, {}},
      {"another user's contrib with a tool and images",
       [this] {
         Tool();
         Images("work/contrib/fujinet");
         // Only the directory changes hands; the files in it stay the user's own. They are refused
         // all the same, since the owner of a directory can replace what it holds. The images give
         // one line, for the first of them, and not four.
         GiveAway("work/contrib");
       },
       inst,
       {theirs("esptool", "contrib", "is owned by another user"),
        theirs("bootloader.bin", "contrib", "is owned by another user")}},
      {"another user's contrib holding nothing",
       [this] {
         fs::create_directories(root_ / "work/contrib/fujinet");
         // With nothing to find there, the foreign owner is not worth a line.
         GiveAway("work/contrib");
       },
       inst, {}},
      {"another user's contrib short of an image",
       [this] {
         Images("work/contrib/fujinet");
         fs::remove(root_ / "work/contrib/fujinet/partitions.bin");
         // The missing partitions.bin makes the place absent, and that comes before any complaint
         // about its owner.
         GiveAway("work/contrib");
       },
       inst, {}},
      {"another user's littlefs.bin among the user's own images",
       [this] {
         Tool();
         Images("work/contrib/fujinet");
         // Tool and images are judged apart: the tool is still taken from work, while one foreign
         // image sends the whole set to inst.
         GiveAway("work/contrib/fujinet/littlefs.bin");
       },
       "contrib/fujinet/esptool | " + r + "/inst/contrib/fujinet",
       {"contrib/fujinet/littlefs.bin | contrib/fujinet/littlefs.bin is owned by another user"}},
      {"another user's link to the user's own tool and images",
       [this] {
         fs::create_directories(root_ / "work/contrib");
         fs::create_directory_symlink(root_ / "inst/contrib/fujinet", root_ / "work/contrib/fujinet");
         // What the link points to is the user's own, so the link's owner, who could point it
         // elsewhere, is the only reason to refuse.
         GiveAway("work/contrib/fujinet");
       },
       inst,
       {theirs("esptool", "contrib/fujinet", "is a link owned by another user"),
        theirs("bootloader.bin", "contrib/fujinet", "is a link owned by another user")}},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty work/contrib. If the last case left a link there, remove_all
    // deletes the link and not the files in inst behind it.
    fs::remove_all(root_ / "work/contrib");
    File("inst/contrib/fujinet/esptool", "#!/bin/sh\n", true);
    Images("inst/contrib/fujinet");
    c.setup();
    passed_.clear();
    EXPECT_EQ(Find(), c.want) << c.name;
    EXPECT_EQ(passed_, c.lines) << c.name;
  }
}

}  // namespace
