/*
 * Tests how listings are recognised, read and placed, using a real module listing from the
 * fixtures and small ones written to a temporary directory. Inspection is checked first, then the
 * loading of code lines at a given base, then the choice of module by CRC or size, which builds on
 * both. The last test covers the expansion of "~/" in listing paths.
 */
#include "quorlbench/listing_relocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// The tests below rely on this listing having size 0x34 and CRC B46F09.
const std::string kHelloList = CORDEL_FIXTURES_DIR "/asm/hellomod.list";

// The directory name holds the process id and the test name, so tests running side by side do not
// touch each other's files.
class ListingDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("qblist-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) {
    auto p = dir_ / name;
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // path is used.
    std::ofstream(p) << text;
    return p.string();
  }
  std::filesystem::path dir_;
};

// The numeric Crc is not set, because placement compares CrcHex and Size. The ".id" ending makes
// the full name differ from the name, so a mix-up of the two would show.
QbScannedModule mod(const char* name, uint16_t base, uint16_t size, const char* crcHex) {
  QbScannedModule m;
  m.Name = name;
  m.FullName = std::string(name) + ".id";
  m.BaseAddr = base;
  m.Size = size;
  m.CrcHex = crcHex;
  return m;
}

TEST(InspectListing, TheAssemblersModuleListing) {
  auto info = InspectListingModule(kHelloList);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(info->IsModule);
  EXPECT_EQ(info->ModSize, 0x34);
  EXPECT_EQ(info->CrcHex, "B46F09");
  EXPECT_EQ(info->Crc, 0xB46F09u);
}

// Either line alone does not make a module, nor does a "mod" line at 0010. The CRC is written as
// b46f09 and must come back in upper case.
TEST_F(ListingDir, PatternsNeedBothModAndEmodLines) {
  const std::string mod = "0000 87CD0034000D1181 (     x.asm):00004                 MOD     eom,name\n";
  const std::string emod = "0031 b46f09           (     x.asm):00020                 emod\n";
  struct Case {
    const char* what;
    std::string text;
    bool isModule;
  } cases[] = {
      {"both, any case", mod + emod, true},
      {"mod only", mod, false},
      {"emod only", emod, false},
      {"mod not at 0000", "0010 87CD0034000D1181 (     x.asm):00004                 mod     eom\n" + emod, false},
      {"modular is not mod", "0000 87CD0034000D1181 (     x.asm):00004                 modular x\n" + emod, false},
  };
  for (const auto& c : cases) {
    auto info = InspectListingModule(write("l.list", c.text));
    ASSERT_TRUE(info.ok()) << c.what;
    EXPECT_EQ(info->IsModule, c.isModule) << c.what;
    if (c.isModule) {
      EXPECT_EQ(info->CrcHex, "B46F09") << c.what;
    }
  }
  EXPECT_FALSE(InspectListingModule((dir_ / "missing").string()).ok());
}

// The line at 0013 must be found at 0x2000 + 0x0013 = 0x2013 and no longer at 0x0013. IsOs9Module
// stays false, since loading with a base does not by itself tie the listing to a module.
TEST(LoadListing, RelocatesCodeLinesAndIndentsUnlabelledOnes) {
  auto l = LoadListingFile(kHelloList, 0x2000);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->BaseAddr, 0x2000);
  EXPECT_EQ(l->Src.at(0x2013), "entry   leax    msg,pcr");
  EXPECT_EQ(l->Src.at(0x201B), "  lda     #1");
  EXPECT_EQ(l->Src.at(0x2031), "  emod");
  EXPECT_EQ(l->Src.count(0x0013), 0u);
  EXPECT_FALSE(l->IsOs9Module);
}

// With base 0x0010, address 0040 lands at 0x0050 and takes the label "loop:". The label "other"
// belongs to 0042, so the code at 0044 is stored without it.
TEST_F(ListingDir, ALabelLineNamesTheCodeLineOfItsAddress) {
  auto path = write("l.list",
                    "0040                  (     x.asm):00010         loop:\n"
                    "0040 8601             (     x.asm):00011                 lda     #1\n"
                    "0042                  (     x.asm):00012         other\n"
                    "0044 5F               (     x.asm):00013                 clrb\n"
                    "FFFE 2000             (     x.asm):00014                 fdb     $2000\n");
  auto l = LoadListingFile(path, 0x0010);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Src.at(0x0050), "loop: lda     #1");
  EXPECT_EQ(l->Src.at(0x0054), "  clrb");  // the label was at another address
  // 0xFFFE + 0x0010 is 0x1000E, of which 16 bits remain.
  EXPECT_EQ(l->Src.at(0x000E), "  fdb     $2000");  // wraps at 64K
}

TEST_F(ListingDir, ALinesTextIsShownAsOutsideText) {
  // Cycle lines print it as it stands: ESC, BEL and a C1 CSI must not reach the terminal raw.
  auto path = write("l.list",
                    "0040 12               (     x.asm):00011                 nop ; \x1b]0;owned\x07\xc2\x9b caf\xc3\xa9\n");
  auto l = LoadListingFile(path, 0);
  ASSERT_TRUE(l.ok());
  // The control character C2 9B is escaped byte by byte, while the printable C3 A9 passes
  // unchanged.
  EXPECT_EQ(l->Src.at(0x0040), "  nop ; \\x1b]0;owned\\x07\\xc2\\x9b caf\xc3\xa9");
}

// The limit is on a single line: 65537 characters end the reading, so the code at 0042 is lost
// while the line before it is kept.
TEST_F(ListingDir, ALineBeyond64KEndsTheReading) {
  const std::string code = "0040 8601             (     x.asm):00011                 lda     #1\n";
  auto path = write("long.list", code + std::string(65537, 'x') + "\n" +
                                     "0042 5F               (     x.asm):00013                 clrb\n");
  auto l = LoadListingFile(path, 0);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->Src.size(), 1u);
  EXPECT_EQ(l->Src.count(0x0040), 1u);
  // A line of exactly 65536 characters is still accepted. It is no code line itself, so the one
  // entry comes from the line after it, which proves that reading went on.
  auto fits = LoadListingFile(write("fits.list", std::string(65536, 'x') + "\n" + code), 0);
  EXPECT_EQ(fits->Src.size(), 1u);
}

// The second case puts a module of the right size ahead of the one with the right CRC, and the CRC
// must win. In the third no CRC fits, so the size 0x34 selects index 1.
TEST(Relocate, ByCrcToTheFirstCopyElseBySize) {
  struct Case {
    const char* what;
    std::vector<QbScannedModule> modules;
    int want;  // index of the module matched, -1 none
  } cases[] = {
      {"crc, first copy", {mod("a", 0x100, 0x34, "B46F09"), mod("b", 0x900, 0x34, "B46F09")}, 0},
      {"crc before size", {mod("a", 0x100, 0x34, "000000"), mod("b", 0x900, 0x40, "B46F09")}, 1},
      {"size when no crc matches", {mod("a", 0x100, 0x20, "000000"), mod("b", 0x900, 0x34, "111111")}, 1},
      {"neither", {mod("a", 0x100, 0x20, "000000")}, -1},
  };
  for (const auto& c : cases) {
    auto r = LoadAndRelocateListing(kHelloList, c.modules);
    ASSERT_TRUE(r.ok()) << c.what;
    // No match is not an error: the result is ok, with neither listing nor module.
    if (c.want < 0) {
      EXPECT_FALSE(r->Listing) << c.what;
      EXPECT_EQ(r->Module, nullptr) << c.what;
      continue;
    }
    const auto& m = c.modules[c.want];
    // Compares addresses, not contents: Module must be the very element of the caller's vector.
    ASSERT_EQ(r->Module, &m) << c.what;
    ASSERT_TRUE(r->Listing) << c.what;
    EXPECT_TRUE(r->Listing->IsOs9Module);
    EXPECT_EQ(r->Listing->BaseAddr, m.BaseAddr) << c.what;
    EXPECT_EQ(r->Listing->ModuleName, m.Name);
    EXPECT_EQ(r->Listing->FullName, m.FullName);
    EXPECT_EQ(r->Listing->ModSize, m.Size);
    // The fixture has code at offset 0x13, so this entry shows that the lines themselves were
    // shifted, not just BaseAddr set.
    EXPECT_EQ(r->Listing->Src.count(m.BaseAddr + 0x13), 1u) << c.what;
  }
}

// The module offered has the size on the "mod" line, yet it must not be used: without "emod" the
// listing counts as absolute, and 0E00 stays where it is.
TEST_F(ListingDir, AListingWithoutEmodIsAbsolute) {
  auto path = write("abs.list",
                    "0000 87CD0034000D1181 (     x.asm):00004                 mod     eom,name\n"
                    "0E00 8601             (     x.asm):00011                 lda     #1\n");
  auto r = LoadAndRelocateListing(path, {mod("a", 0x100, 0x34, "B46F09")});
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Listing);
  EXPECT_EQ(r->Module, nullptr);
  EXPECT_EQ(r->Listing->BaseAddr, 0);
  EXPECT_EQ(r->Listing->Src.at(0x0E00), "  lda     #1");
  EXPECT_FALSE(LoadAndRelocateListing((dir_ / "missing").string(), {}).ok());
}

// Only "~/" at the very start is expanded; "~" alone, "~x.list" and a "~" further in are left
// alone. HOME ends in a slash here to show that none is doubled.
TEST(ExpandUser, OnlyATildeSlashPrefix) {
  const char* saved = std::getenv("HOME");
  // Copied before setenv, which may invalidate the text that getenv returned.
  std::string keep = saved ? saved : "";
  setenv("HOME", "/home/ann/", 1);
  EXPECT_EQ(qbExpandUser("~/x.list"), "/home/ann/x.list");
  EXPECT_EQ(qbExpandUser("~//d/x.list"), "/home/ann/d/x.list");
  EXPECT_EQ(qbExpandUser("~x.list"), "~x.list");
  EXPECT_EQ(qbExpandUser("~"), "~");
  EXPECT_EQ(qbExpandUser("/a/~/b"), "/a/~/b");
  unsetenv("HOME");
  EXPECT_EQ(qbExpandUser("~/x.list"), "~/x.list");
  // If HOME was not set before, the unsetenv above has already restored that state.
  if (saved) setenv("HOME", keep.c_str(), 1);
}

}  // namespace
