/*
 * Checks the listing reader, the map reader, the placing of linked lines and the lookup by module
 * id, by running them on small files and comparing whole tables and captured log messages. The
 * code under test shares options, the cache Sources and the table LinkSrc through globals, so the
 * fixture resets them around each test and swaps the log sink for a vector. Data moves through the
 * tests as it does in the program: LoadFile and ReadMap turn text into entries and sections,
 * ComputeLinkSrc merges them into one table, and AsmSourceLine answers from that table or from a
 * listing it loads on demand.
 */
#include "trace/listings.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/log.h"
#include "core/task.h"
#include "base/options.h"
#include "base/panic.h"

namespace fs = std::filesystem;
using Table = std::map<uint32_t, std::string>;
using ::testing::HasSubstr;

namespace {

const fs::path kFixtures = fs::path(CORDEL_FIXTURES_DIR) / "asm";

std::string fixture(const char* name) { return (kFixtures / name).string(); }

// Tests may assign options and globals freely: SetUp clears them so that a test does not depend on
// what ran before it in the process, and TearDown clears them again so that nothing is carried on
// to the next one.
class ListingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOptionsToDefaults();
    Sources.clear();
    LinkSrc.reset();
    // mkdtemp writes the final name over the X's, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/listings_test.XXXXXX";
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an empty dir_.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The last byte, the message's newline, is cut off so that tests compare bare text; the return
    // value reports the full size as written. The lambda holds this and must not outlive the
    // fixture.
    core::SetLogOutput([this](std::string_view s) {
      logs_.emplace_back(s.substr(0, s.size() - 1));
      return s.size();
    });
  }
  void TearDown() override {
    // Replaces the capturing sink first: it points into this object, and a message logged after
    // the fixture is gone would be appended to a destroyed vector.
    core::SetLogOutput([](std::string_view s) {
      core::WriteAll(2, s.data(), s.size());
      return s.size();
    });
    fs::remove_all(dir_);
    ResetOptionsToDefaults();
    Sources.clear();
    LinkSrc.reset();
    // A global count that a test which catches a PanicError would otherwise hand on to the next
    // test.
    panicCount = 0;
  }

  // Binary mode keeps CRLF and raw bytes as given. The stream is a temporary, so the file is
  // flushed and closed before the path is returned. An existing file is replaced, which lets the
  // table-driven tests use one file name for all their cases.
  std::string write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Counts messages, not occurrences: a message that holds the needle twice adds one.
  int countLogs(const std::string& needle) const {
    int n = 0;
    for (const auto& l : logs_) n += l.find(needle) != std::string::npos;
    return n;
  }

  fs::path dir_;
  // Messages since SetUp or the last clear(), each without its final byte.
  std::vector<std::string> logs_;
};

// A one-line listing whose single entry tells which file was read.
std::string markerListing(const std::string& word) {
  // Address 0000 with one code byte puts the entry at key 0. The gap after the line number is not
  // part of the text; blanks beyond it are, which is why entries for indented lines begin with
  // blanks.
  return "0000 12               (         mark.asm):00001         " + word + "\n";
}
// What LoadFile stores for that line: text, position, then the section, which is empty because no
// section directive comes before it.
std::string markerEntry(const std::string& word) { return word + " (         mark.asm):00001 {;*;;}"; }

// Keys are the addresses of the lines, not of the bytes: the five-byte string at $0E11 has one
// entry, and the next key is $0E16.
TEST_F(ListingsTest, AbsoluteListingHoldsOneEntryPerCodeLine) {
  std::string path = fixture("hello.list");
  auto m = LoadFile(path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Err.ok());
  EXPECT_EQ(m->Filename, path);
  // Comment, org and end lines carry no address and are not kept.
  Table want = {
      {0x0E00, "start   ldx     #$0400 (        hello.asm):00003 {;*;;}"},
      {0x0E03, "        leay    msg,pcr (        hello.asm):00004 {;*;;}"},
      {0x0E07, "loop    lda     ,y+ (        hello.asm):00005 {;*;;}"},
      {0x0E09, "        beq     done (        hello.asm):00006 {;*;;}"},
      {0x0E0B, "        sta     ,x+ (        hello.asm):00007 {;*;;}"},
      {0x0E0D, "        bra     loop (        hello.asm):00008 {;*;;}"},
      {0x0E0F, "done    bra     done (        hello.asm):00009 {;*;;}"},
      {0x0E11, "msg     fcc     /HELLO/ (        hello.asm):00010 {;*;;}"},
      {0x0E16, "        fcb     0 (        hello.asm):00011 {;*;;}"},
  };
  EXPECT_EQ(m->Src, want);
  // The number in parentheses is the count of entries kept, here 9, not of lines read.
  EXPECT_EQ(countLogs("MIRSOL: Loaded Source: " + core::Quote(path) + " (9)"), 1);
}

// A line with an address but no code bytes is a lone label, held until a code line at the same
// address arrives. The label goes in front of the whole text without using up its blanks:
// "greeting" before an eight-blank indent puts fcc at column 16, and with a colon at column 17.
TEST_F(ListingsTest, LabelOnlyLinePrefixesTheNextCodeLineAtItsAddress) {
  const std::string label = "0010                  (          t.asm):00001         greeting\n";
  struct Case {
    const char* name;
    std::string listing;
    std::string want;  // text stored at $0010
  };
  // In the fifth case two code lines share $0010. The second replaces the first in the table, so
  // the one entry left shows that the label was spent on the first line.
  const Case cases[] = {
      {"blank-led text takes the label", label + "0010 48               (          t.asm):00002                 fcc     /H/\n",
       "greeting        fcc     /H/ (          t.asm):00002 {;*;;}"},
      {"text led by a letter stays", label + "0010 48               (          t.asm):00002         other   fcc     /H/\n",
       "other   fcc     /H/ (          t.asm):00002 {;*;;}"},
      {"label at another address is ignored",
       "0011                  (          t.asm):00001         greeting\n"
       "0010 48               (          t.asm):00002                 fcc     /H/\n",
       "        fcc     /H/ (          t.asm):00002 {;*;;}"},
      {"comment between keeps the label pending",
       label + "                      (          t.asm):00002         * note\n" +
           "0010 48               (          t.asm):00003                 fcc     /H/\n",
       "greeting        fcc     /H/ (          t.asm):00003 {;*;;}"},
      {"a code line uses the label up",
       label + "0010 48               (          t.asm):00002                 fcc     /H/\n" +
           "0010 49               (          t.asm):00003                 fcc     /I/\n",
       "        fcc     /I/ (          t.asm):00003 {;*;;}"},
      {"label with colon", "0010                  (          t.asm):00001         greeting:\n"
                           "0010 48               (          t.asm):00002                 fcc     /H/\n",
       "greeting:        fcc     /H/ (          t.asm):00002 {;*;;}"},
  };
  for (const auto& c : cases) {
    auto m = LoadFile(write("t.list", c.listing));
    EXPECT_EQ(m->Src, (Table{{0x0010, c.want}})) << c.name;
  }
}

// With ALLOW_OTHER_SECTIONS off, these cases keep lines outside a section and lines in the area
// "code"; with it on, the .data and .bss lines are kept too, tagged with their section. A skipped
// section ends at endsection, after which lines are stored again with an empty section name.
TEST_F(ListingsTest, SectionsDecideWhichLinesAreKept) {
  auto at = [](const char* addr, const char* n) {
    return std::string(addr) + " 12               (          s.asm):" + n + "                 nop\n";
  };
  // A directive leaves the address columns blank, so it changes the current section without making
  // an entry of its own.
  auto dir = [](const char* n, const char* text) {
    return std::string("                      (          s.asm):") + n + "                 " + text + "\n";
  };
  // The tail of an entry records its section. The tests of ComputeLinkSrc further down show it
  // read back to pick the section in the map.
  auto entry = [](const char* n, const char* section) {
    return std::string("        nop (          s.asm):") + n + " {;*;" + section + ";}";
  };
  struct Case {
    const char* name;
    bool linked;
    std::string listing;
    Table want;
  };
  const Case cases[] = {
      {"data section skipped, stored again after endsection", false,
       at("0000", "00001") + dir("00002", "section .data") + at("0002", "00003") + dir("00004", "endsection") +
           at("0004", "00005"),
       {{0, entry("00001", "")}, {4, entry("00005", "")}}},
      {"data section kept when linked", true,
       dir("00001", "section .data") + at("0002", "00002") + dir("00003", "endsection") + at("0004", "00004"),
       {{2, entry("00002", ".data")}, {4, entry("00004", "")}}},
      {"upper-case directive", false, dir("00001", "SECTION .bss") + at("0002", "00002"), {}},
      {"section name without a dot is no section", false, dir("00001", "section code") + at("0002", "00002"),
       {{2, entry("00002", "")}}},
      {"area code is the code section", false, dir("00001", ".area code") + at("0002", "00002"),
       {{2, entry("00002", "code")}}},
      {"other area skipped", false, dir("00001", ".area .bss") + at("0002", "00002"), {}},
      {"other area kept when linked", true, dir("00001", ".area .bss") + at("0002", "00002"),
       {{2, entry("00002", ".bss")}}},
  };
  for (const auto& c : cases) {
    // The filter works while the listing is read, so the option has to be set before LoadFile.
    // Assigning it in each case also keeps a true from carrying over to the next.
    ALLOW_OTHER_SECTIONS = c.linked;
    auto m = LoadFile(write("s.list", c.listing));
    EXPECT_EQ(m->Src, c.want) << c.name;
  }
}

TEST_F(ListingsTest, SectionLinesAreLoggedWithTheSectionAfterThem) {
  ALLOW_OTHER_SECTIONS = true;
  LoadFile(fixture("main.list"));
  EXPECT_EQ(countLogs("After \"                      (         main.asm):00001                 section .text\" "
                      "NOW SECTION \".text\""),
            1);
  EXPECT_EQ(countLogs("NOW SECTION \"\""), 2);  // the two endsection lines
  // Without this the two endsection messages above would be counted for the second listing as
  // well.
  logs_.clear();
  LoadFile(write("c.list", "                      (          c.asm):00001                 section code\n"));
  // "code" has no leading dot and so leaves the section empty, yet the directive is still logged.
  EXPECT_EQ(countLogs("NOW SECTION \"\""), 1);
}

// The 70 KiB line ends the reading for good: the line after it is well formed and still gets no
// entry. Err stays clear because it reports a failure to open, so a table cut short this way looks
// like a successful load.
TEST_F(ListingsTest, ReadingStopsAtAnOverlongLineAndKeepsWhatCameBefore) {
  std::string listing = markerListing("before") + "* " + std::string(70 * 1024, 'x') + "\n" +
                        "0001 12               (         mark.asm):00003         after\n";
  auto m = LoadFile(write("long.list", listing));
  EXPECT_TRUE(m->Err.ok());
  EXPECT_EQ(m->Src, (Table{{0, markerEntry("before")}}));
}

// The carriage return goes with the line ending, and the last line counts even without a newline.
// Bytes that are not printable become visible escapes: 0xE9 turns into the four characters \xe9.
// The pair C2 9B is valid UTF-8 for a control character and is escaped all the same, byte by byte.
TEST_F(ListingsTest, LineEndingsAndNonUtf8BytesDoNotHideLines) {
  struct Case {
    const char* name;
    std::string listing;
    Table want;
  };
  const Case cases[] = {
      {"CRLF", "0000 12               (         mark.asm):00001         crlf\r\n", {{0, markerEntry("crlf")}}},
      {"no final newline", "0000 12               (         mark.asm):00001         last", {{0, markerEntry("last")}}},
      {"Latin-1 comment", "0000 12               (         mark.asm):00001         nop ; caf\xe9\n",
       {{0, markerEntry("nop ; caf\\xe9")}}},
      // Trace lines print the text as it stands: nothing in it may drive the terminal.
      {"control bytes", "0000 12               (         mark.asm):00001         nop ; \x1b]0;owned\x07\xc2\x9b\n",
       {{0, markerEntry("nop ; \\x1b]0;owned\\x07\\xc2\\x9b")}}},
  };
  // One file name gets new contents for each case. This works because LoadFile reads the disk on
  // each call; the caching is done by AsmSourceLine.
  for (const auto& c : cases) EXPECT_EQ(LoadFile(write("e.list", c.listing))->Src, c.want) << c.name;
}

// The failure shows in Err and in one log message, while the returned pointer stays valid, so a
// caller can search Src without a null check. Filename is filled in as well and tells which
// listing was wanted.
TEST_F(ListingsTest, UnopenableListingGivesEmptyTableWithError) {
  std::string path = (dir_ / "missing.list").string();
  auto m = LoadFile(path);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Src.empty());
  EXPECT_EQ(m->Filename, path);
  ASSERT_FALSE(m->Err.ok());
  EXPECT_THAT(m->Err.Message(), HasSubstr("No such file"));
  EXPECT_EQ(countLogs("Cannot open listing " + core::Quote(path) + ": "), 1);
}

// The tail of eleven characters, a dot and ten hex digits, is cut and ".mod" added:
// "shell.12347a01ff" becomes "shell.mod". "kernel.list" is itself eleven characters long, so
// cutting by length alone would leave nothing but ".mod"; the case puts such a file in place to
// show that it is not read. The final "g" in the last case breaks the hex rule in the same way.
TEST_F(ListingsTest, ModuleFileIsTriedOnlyForNamesEndingInAModuleId) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, marker word
    std::string open;
    std::string want;  // marker word, "" for no table
  };
  const Case cases[] = {
      {"module file first", {{"shell.mod", "mod"}, {"shell.12347a01ff", "id"}}, "shell.12347a01ff", "mod"},
      {"id file when no module file", {{"shell.12347a01ff", "id"}}, "shell.12347a01ff", "id"},
      {"ordinary long name is opened as given", {{"kernel.list", "kernel"}, {".mod", "mod"}}, "kernel.list",
       "kernel"},
      {"eleven-character tail that is not hex", {{"shell.mod", "mod"}, {"shell.12347a01fg", "id"}},
       "shell.12347a01fg", "id"},
  };
  for (const auto& c : cases) {
    // Starts each case with an empty directory, otherwise the shell.mod of the first case would
    // also answer the second.
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    for (const auto& [name, word] : c.files) write(name, markerListing(word));
    auto m = LoadFile((dir_ / c.open).string());
    EXPECT_TRUE(m->Err.ok()) << c.name;
    EXPECT_EQ(m->Src, (Table{{0, markerEntry(c.want)}})) << c.name;
    // Filename stays the name that was asked for, even when the text came from the ".mod" file.
    EXPECT_EQ(m->Filename, (dir_ / c.open).string()) << c.name;
  }
  // A short relative name is opened under that very name.
  std::string cwd = fs::current_path().string();
  // "a.list" has six characters, fewer than the eleven-character tail, so the check must cope with
  // a name too short to cut. The working directory belongs to the whole process; it is put back
  // before the assertion and before TearDown removes dir_.
  fs::current_path(dir_);
  write("a.list", markerListing("short"));
  auto m = LoadFile("a.list");
  fs::current_path(cwd);
  EXPECT_EQ(m->Src, (Table{{0, markerEntry("short")}}));
}

// Offsets and lengths are read as hex. The sections here lie end to end: $2000 plus 9 gives $2009,
// and $2009 plus $10 gives $2019.
TEST_F(ListingsTest, MapGivesThePlacedSectionsInFileOrder) {
  auto sections = ReadMap(fixture("prog.map"));
  // Fatal on a wrong count, because the loop below indexes three elements.
  ASSERT_EQ(sections.size(), 3u);
  struct Want {
    const char* name;
    const char* file;
    uint32_t offset, length;
  };
  const Want want[] = {{".text", "main", 0x2000, 9}, {".text", "util", 0x2009, 0x10}, {".data", "main", 0x2019, 9}};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(sections[i]->Name, want[i].name);
    EXPECT_EQ(sections[i]->Filename, want[i].file);
    EXPECT_EQ(sections[i]->Offset, want[i].offset);
    EXPECT_EQ(sections[i]->Length, want[i].length);
  }
  // Each section is logged both as parsed, with offset and length in four hex digits, and as the
  // raw line it came from.
  EXPECT_EQ(countLogs("MAP .text util 2009 0010"), 1);
  EXPECT_EQ(countLogs("FROM \"Section: .data (main.o) load at 2019, length 0009\" ..."), 1);
}

// The directory goes, then one ending at most: "prog.bin" gives "prog", but "prog.bin.o" gives
// "prog.bin". What is left has to equal the listing's own base name, since ComputeLinkSrc pairs
// the two by it.
TEST_F(ListingsTest, MapObjectNamesLoseDirectoryAndEndings) {
  struct Case {
    const char* object;
    const char* want;
  };
  const Case cases[] = {
      {"main.o", "main"},         {"build/obj/util.o", "util"}, {"a.list", "a"},   {"prog.bin", "prog"},
      {"prog.bin.o", "prog.bin"}, {"x.list.o", "x.list"},       {"plain", "plain"},
  };
  for (const auto& c : cases) {
    auto s = ReadMap(write("m.map", std::string("Section: .text (") + c.object + ") load at 0100, length 0002\n"));
    ASSERT_EQ(s.size(), 1u) << c.object;
    EXPECT_EQ(s[0]->Filename, c.want) << c.object;
  }
}

// Escaping happens on the way to the log, while the stored name keeps its raw bytes; escaping it
// in the Section would break the match with the listing's name.
TEST_F(ListingsTest, AMapsObjectNameReachesTheLogEscaped) {
  auto s = ReadMap(write("m.map", "Section: .text (obj/\x1b]0;owned\x07.o) load at 0100, length 0002\n"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]->Filename, "\x1b]0;owned\x07");  // still the name the listings are matched by
  ComputeLinkSrc(s, {}, {});
  EXPECT_EQ(countLogs("MAP .text \\x1b]0;owned\\x07 0100 0002"), 1);
  // The key is printed quoted, where the bell byte shows as \a; in the value it shows as \x07.
  // Offset and length are decimal here, so 0100 appears as 256.
  EXPECT_EQ(countLogs("sectmap key \".text;\\x1b]0;owned\\a\" value &{.text \\x1b]0;owned\\x07 256 2}"), 1);
  for (const auto& l : logs_) EXPECT_EQ(l.find_first_of("\x1b\x07"), std::string::npos) << l;
}

// Having no map is an ordinary state and not an error: unlike LoadFile, ReadMap does not even log
// it, and the empty name is treated like a missing file.
TEST_F(ListingsTest, MissingMapGivesNoSectionsAndNoMessage) {
  EXPECT_TRUE(ReadMap((dir_ / "none.map").string()).empty());
  EXPECT_TRUE(ReadMap("").empty());
  EXPECT_TRUE(logs_.empty());
}

// The same rule as for listings: section .b follows the overlong line and is never reached, while
// .a is kept.
TEST_F(ListingsTest, MapReadingStopsAtAnOverlongLine) {
  auto s = ReadMap(write("long.map", "Section: .a (a.o) load at 0100, length 0002\n" + std::string(70 * 1024, 'S') +
                                         "\nSection: .b (b.o) load at 0200, length 0002\n"));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]->Name, ".a");
}

// A line that has the shape of a section but a bad number is not passed over. parseHex raises the
// panic, which arrives here as a core::PanicError naming the offending text.
TEST_F(ListingsTest, MapWithNonHexAddressPanics) {
  std::string path = write("bad.map", "Section: .text (a.o) load at 20zz, length 0009\n");
  try {
    ReadMap(path);
    ADD_FAILURE() << "no panic";
  } catch (const core::PanicError& e) {
    EXPECT_THAT(e.what(), HasSubstr("PANIC: "));
    EXPECT_THAT(e.what(), HasSubstr("\"20zz\": invalid syntax"));
  }
}

// The limit is on the value and not on the number of digits: "0000ffff" is accepted with eight
// digits, "10000" is out of range with five. Signs, a "0x" prefix and blanks on either side count
// as bad syntax.
TEST_F(ListingsTest, ParseHexAcceptsSixteenBitHexOnly) {
  struct Good {
    const char* text;
    uint32_t want;
  };
  const Good good[] = {{"2000", 0x2000}, {"ffff", 0xFFFF}, {"FfFf", 0xFFFF}, {"0", 0}, {"0000ffff", 0xFFFF}};
  for (const auto& g : good) EXPECT_EQ(parseHex(g.text), g.want) << g.text;
  struct Bad {
    const char* text;
    const char* why;
  };
  const Bad bad[] = {{"", "invalid syntax"},      {"10000", "value out of range"}, {"zz", "invalid syntax"},
                     {"-1", "invalid syntax"},    {"0x10", "invalid syntax"},      {" 12", "invalid syntax"},
                     {"12 ", "invalid syntax"}};
  for (const auto& b : bad) {
    try {
      parseHex(b.text);
      ADD_FAILURE() << "no panic for " << core::Quote(b.text);
    } catch (const core::PanicError& e) {
      EXPECT_THAT(e.what(), HasSubstr(b.why)) << core::Quote(b.text);
    }
    // Puts the count back after each caught panic, so that each text is tried in the state of a
    // first panic.
    panicCount = 0;
  }
}

// An entry's new key is the section's load address plus the address in the listing: the sta line
// at $000b of util, whose .text loads at $2009, lands at $2014. main.list has a line at 0000 in
// .text and another in .data; they land at $2000 and $2019, so both must survive loading.
TEST_F(ListingsTest, LinkedListingsArePlacedAtTheirLinkedAddresses) {
  // Needed before the LoadFile calls below, or the .data lines would be left out while reading.
  ALLOW_OTHER_SECTIONS = true;
  auto sections = ReadMap(fixture("prog.map"));
  auto result = ComputeLinkSrc(sections, {LoadFile(fixture("main.list")), LoadFile(fixture("util.list"))}, {});
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Err.ok());
  EXPECT_EQ(result->Filename, "");
  // In a placed entry the bracketed section tail gives way to the key, section and file name, and
  // the address the line had in its own listing.
  auto main = [](const char* text, const char* n, const char* key, const char* a) {
    return std::string(text) + " (         main.asm):" + n + "         ;;" + key + ";;" + a + ";;";
  };
  auto util = [](const char* text, const char* n, const char* a) {
    return std::string(text) + " (         util.asm):" + n + "         ;;.text;util;;" + a + ";;";
  };
  Table want = {
      {0x2000, main("start   lds     #$7f00", "00004", ".text;main", "0000")},
      {0x2004, main("        jsr     putmsg", "00005", ".text;main", "0004")},
      {0x2007, main("spin    bra     spin", "00006", ".text;main", "0007")},
      {0x2009, util("putmsg  ldx     #$0400", "00004", "0000")},
      {0x200C, util("        ldy     #greeting", "00005", "0003")},
      {0x2010, util("next    lda     ,y+", "00006", "0007")},
      {0x2012, util("        beq     fin", "00007", "0009")},
      {0x2014, util("        sta     ,x+", "00008", "000b")},
      {0x2016, util("        bra     next", "00009", "000d")},
      {0x2018, util("fin     rts", "00010", "000f")},
      {0x2019, main("        fcc     /HI THERE/", "00012", ".data;main", "0000")},
      {0x2021, main("        fcb     0", "00013", ".data;main", "0008")},
  };
  EXPECT_EQ(result->Src, want);
}

// A length of 9 covers offsets 0 to 8, so the entry at $0008 is placed at $4008 and the one at
// $0009 is dropped. An entry whose section is not in the map, or that has no section tail, is
// logged and skipped without stopping the rest. The listing is built by hand with only Src filled,
// so its entries are taken from there.
TEST_F(ListingsTest, LinkEntriesOutsideTheirSectionOrMapAreDropped) {
  auto listing = std::make_shared<ModSrc>();
  listing->Filename = "/src/part.list";
  listing->Src = {
      {0x0000, "first (p.asm):00001 {;*;.text;}"},
      {0x0008, "last (p.asm):00002 {;*;.text;}"},
      {0x0009, "beyond (p.asm):00003 {;*;.text;}"},
      {0x0002, "elsewhere (p.asm):00004 {;*;.bss;}"},
      {0x0003, "no annotation"},
  };
  // "part.o" here and "/src/part.list" above both reduce to "part", which makes the key
  // ".text;part" on either side.
  auto sec = std::make_shared<Section>(Section{".text", "part.o", 0x4000, 9});
  auto result = ComputeLinkSrc({sec}, {listing}, {});
  Table want = {
      {0x4000, "first (p.asm):00001         ;;.text;part;;0000;;"},
      {0x4008, "last (p.asm):00002         ;;.text;part;;0008;;"},
  };
  EXPECT_EQ(result->Src, want);
  EXPECT_EQ(countLogs("ComputeLinkSrc CANNOT FIND KEY \".bss;part\""), 1);
  EXPECT_EQ(countLogs("NO MATCH: \"no annotation\""), 1);
  // The key holds the reduced name while the value prints the section as stored, with "part.o" and
  // $4000 in decimal.
  EXPECT_EQ(countLogs("sectmap key \".text;part\" value &{.text part.o 16384 9}"), 1);
}

// Order decides each clash: the sections put $10 of a at $1000 + $10 and $0E of b at $1002 + $0E,
// both $1010, and b comes second.
TEST_F(ListingsTest, LaterListingsWinOnTheSameAddress) {
  auto make = [](const char* file, Table src) {
    auto m = std::make_shared<ModSrc>();
    m->Filename = file;
    m->Src = std::move(src);
    return m;
  };
  auto a = make("a.list", {{0x10, "A (a.asm):00001 {;*;.text;}"}});
  auto b = make("b.list", {{0x0E, "B (b.asm):00001 {;*;.text;}"}});
  auto sections = std::vector{std::make_shared<Section>(Section{".text", "a", 0x1000, 0x20}),
                              std::make_shared<Section>(Section{".text", "b", 0x1002, 0x20})};
  auto abs1 = make("x.list", {{0x0100, "one"}, {0x0200, "x"}});
  auto abs2 = make("y.list", {{0x0100, "two"}});
  // a and b both land on $1010; an absolute listing then overrides b at $1010.
  auto linkedOnly = ComputeLinkSrc(sections, {a, b}, {});
  EXPECT_EQ(linkedOnly->Src.at(0x1010), "B (b.asm):00001         ;;.text;b;;000e;;");
  // Checked before the next call, which places a and b again and so logs the same clash once more.
  EXPECT_EQ(countLogs("ComputeLinkSrc ALREADY \".text;b\" ALREADY 1010 IN "), 1);
  // Absolute entries are copied unchanged and with no offset added. "two" replaces "one" at $0100
  // because its listing comes later in the list, and "abs" replaces the linked line at $1010.
  auto all = ComputeLinkSrc(sections, {a, b}, {abs1, abs2, make("z.list", {{0x1010, "abs"}})});
  EXPECT_EQ(all->Src, (Table{{0x0100, "two"}, {0x0200, "x"}, {0x1010, "abs"}}));
  EXPECT_TRUE(ComputeLinkSrc({}, {}, {})->Src.empty());
}

// A miss in LinkSrc is not final: "^^" at 0 is answered from the listing of that name. An ordinary
// module id does not consult LinkSrc, so offset $2009 gives "" for the shell module although the
// linked table has a line there.
TEST_F(ListingsTest, AsmSourceLineLooksInTheLinkedTableFirst) {
  Mirsol = dir_.string();
  LinkSrc = std::make_shared<ModSrc>();
  LinkSrc->Src = {{0x2009, "linked line"}};
  write("shell.mod", markerListing("shell"));
  write("^^", markerListing("caret"));
  struct Case {
    const char* id;
    uint32_t offset;
    std::string want;
  };
  const Case cases[] = {
      {"^^", 0x2009, "linked line"},   {"", 0x2009, "linked line"},
      {"^^", 0x0000, markerEntry("caret")},  // falls back to a listing named "^^"
      {"^^", 0x2010, ""},              {"shell.12347a01ff", 0x2009, ""},
      {"shell.12347a01ff", 0x0000, markerEntry("shell")},
  };
  for (const auto& c : cases) EXPECT_EQ(AsmSourceLine(c.id, c.offset), c.want) << c.id << " " << c.offset;
}

// A failed load is cached like a good one, so repeated lookups in a module without a listing cost
// one attempt to open and one log message. The price is that a listing written later is not
// noticed until Sources is cleared.
TEST_F(ListingsTest, AsmSourceLineReadsEachModuleOnceFailuresIncluded) {
  Mirsol = dir_.string();
  write("disk.0123456789", markerListing("v1"));
  EXPECT_EQ(AsmSourceLine("disk.0123456789", 0), markerEntry("v1"));
  EXPECT_EQ(AsmSourceLine("nolist.0123456789", 0), "");
  // Changes on disk after the first look are not seen.
  write("disk.0123456789", markerListing("v2"));
  write("nolist.0123456789", markerListing("late"));
  EXPECT_EQ(AsmSourceLine("disk.0123456789", 0), markerEntry("v1"));
  EXPECT_EQ(AsmSourceLine("nolist.0123456789", 0), "");
  EXPECT_EQ(countLogs("Cannot open listing"), 1);
  // Fatal on purpose: operator[] would insert a null pointer for a missing id, and the next lines
  // would dereference it.
  ASSERT_EQ(Sources.count("nolist.0123456789"), 1u);
  EXPECT_FALSE(Sources["nolist.0123456789"]->Err.ok());
  EXPECT_EQ(Sources["nolist.0123456789"]->Filename, dir_.string() + "/nolist.0123456789");
}

// An id is refused when it would leave the directory, and the refusal is cached under the id as
// given, with Err set. The marker files give the two ids that begin with "../outside" something to
// find: if such an id were followed, the lookup would return marker text and not "".
TEST_F(ListingsTest, ModuleIdsCannotNameFilesOutsideTheListingDirectory) {
  fs::path mirsol = dir_ / "mirsol";
  fs::create_directory(mirsol);
  Mirsol = mirsol.string();
  // Listings outside the directory that a hostile id might reach.
  write("outside.0123456789", markerListing("outside"));
  write("outside.mod", markerListing("outside"));
  fs::create_directory(dir_ / ".hidden");
  write(".hidden/x", markerListing("outside"));
  // The last id is built with an explicit length of 20, since a plain literal would end at the
  // zero byte and lose the "x" after it.
  const std::string ids[] = {
      "../outside.0123456789", "../outside.mod", ".hidden", "..", "sub/../../outside.0123456789",
      std::string("outside.0123456789\0x", 20),
  };
  for (const auto& id : ids) {
    EXPECT_EQ(AsmSourceLine(id, 0), "") << core::Quote(id);
    ASSERT_EQ(Sources.count(id), 1u) << core::Quote(id);
    EXPECT_FALSE(Sources[id]->Err.ok()) << core::Quote(id);
  }
  // An empty id with nothing in the linked table names no file either.
  EXPECT_EQ(AsmSourceLine("", 0), "");
  // LinkSrc is null in this test and not merely empty, so the lookup has to work without a linked
  // table too.
  EXPECT_FALSE(Sources[""]->Err.ok());
}

TEST_F(ListingsTest, ListingsLinkedIntoTheDirectoryAreRead) {
  // A build tree linked into place: the module ids keep guest names inside
  // the directory; the files themselves may be links.
  fs::path mirsol = dir_ / "mirsol";
  fs::create_directory(mirsol);
  Mirsol = mirsol.string();
  write("build.0123456789", markerListing("linked"));
  write("build.mod", markerListing("linked-mod"));
  // The first link is found under the full id because there is no link.mod beside it; the second
  // can be reached only through the cut name, link2.mod.
  fs::create_symlink(dir_ / "build.0123456789", mirsol / "link.0123456789");
  fs::create_symlink(dir_ / "build.mod", mirsol / "link2.mod");
  for (const char* id : {"link.0123456789", "link2.0123456789"}) {
    AsmSourceLine(id, 0);
    ASSERT_EQ(Sources.count(id), 1u) << id;
    EXPECT_TRUE(Sources[id]->Err.ok()) << id << ": " << Sources[id]->Err.Message();
    EXPECT_FALSE(Sources[id]->Src.empty()) << id;
  }
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a reader that
// simply opened the file would hang the test and not fail it. LoadFile explains the refusal in
// Err; ReadMap just returns no sections, as for a missing map.
TEST_F(ListingsTest, AListingOrMapThatIsAFifoIsRefusedWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo.list";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  auto m = LoadFile(fifo.string());
  ASSERT_FALSE(m->Err.ok());
  EXPECT_THAT(m->Err.Message(), HasSubstr("not a regular file"));
  EXPECT_TRUE(ReadMap(fifo.string()).empty());
}

}  // namespace
