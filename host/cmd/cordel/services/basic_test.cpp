/*
 * Checks the Color BASIC tokenizer, detokenizer, both program parsers, the memory layout and the
 * file loader against fixed bytes and exact error texts. The early tests take each stage alone;
 * the fixture tests then run a listing and its stored image through parse and layout and require
 * both routes to meet at the same bytes. A stored image carries absolute link addresses, so the
 * fixture comparisons hold only for a layout that starts at 0x2601. The loader tests write their
 * own files into a scratch directory.
 */
#include "services/basic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

using core::Bytes;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::filesystem::path FixtureDir() {
  return std::filesystem::path(CORDEL_FIXTURES_DIR) / "basic";
}

// A missing file is reported with EXPECT, because ASSERT returns void and cannot be used in a
// function with a result. The caller then goes on with an empty vector.
Bytes ReadFixture(const std::string& name) {
  std::ifstream f(FixtureDir() / name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The counts follow from unbroken code ranges: 0x80 to 0xF8 is 121 codes, 0x80 to 0xAC is 45, and
// tokenRules joins both for 166. A keyword added to either table changes two of the three numbers.
TEST(BasicTokens, TablesHoldEveryKeywordAtItsCode) {
  const auto& t = BasicTokens();
  EXPECT_EQ(t.primaryTokens.size(), 121u);
  EXPECT_EQ(t.secondaryTokens.size(), 45u);
  ASSERT_EQ(t.tokenRules.size(), 166u);

  // The first keyword of every row of the tables, and the last of each table.
  const std::pair<const char*, int> primary[] = {
      {"FOR", 0x80}, {"RETURN", 0x90}, {"SOUND", 0xA0}, {"AND", 0xB0}, {"PCLEAR", 0xC0},
      {"FIELD", 0xD0}, {"DSKO$", 0xE0}, {"BRK", 0xF0}, {"ATTR", 0xF8}, {"'", 0x83},
      {"TAB(", 0xA4}, {"^", 0xAF}, {"<", 0xB4}, {"DSKI$", 0xDF}, {"ERR", 0xEF},
  };
  for (const auto& [kw, code] : primary) {
    EXPECT_EQ(t.primaryTokens.at(kw), code) << kw;
    EXPECT_EQ(t.primaryLookup[code], kw);
  }
  const std::pair<const char*, int> secondary[] = {
      {"SGN", 0x80}, {"MID$", 0x90}, {"PPOINT", 0xA0}, {"ERLIN", 0xAC}, {"RIGHT$", 0x8F}, {"TIMER", 0x9F},
  };
  for (const auto& [kw, code] : secondary) {
    EXPECT_EQ(t.secondaryTokens.at(kw), code) << kw;
    EXPECT_EQ(t.secondaryLookup[code], kw);
  }
  EXPECT_TRUE(t.primaryLookup[0xF9].empty());
  EXPECT_TRUE(t.secondaryLookup[0xAD].empty());
  EXPECT_TRUE(t.secondaryLookup[0x7F].empty());

  // Only lengths are compared, so keywords of equal length may come in any order. The descending
  // order matters where one keyword begins another: the longer has to be tried before its prefix.
  for (size_t i = 1; i < t.tokenRules.size(); i++) {
    EXPECT_GE(t.tokenRules[i - 1].keyword.size(), t.tokenRules[i].keyword.size()) << t.tokenRules[i].keyword;
  }
}

struct TokCase {
  const char* text;
  Bytes want;
};

// Each case gives the exact bytes for one line. GOTO shows the matching at work: GO gives 0x81 and
// TO gives 0xA5, while STOP is matched whole as 0x91 and the TO inside it is not seen.
TEST(TokenizeLine, Cases) {
  const TokCase cases[] = {
      {"PRINT \"Hi\":REM x?y", {0x87, 0x20, 0x22, 0x48, 0x69, 0x22, 0x3A, 0x82, 0x20, 0x78, 0x3F, 0x79}},
      {"? A", {0x87, 0x20, 0x41}},
      {"'NOTE", Cat({{0x3A, 0x83}, B("NOTE")})},
      {"DATA 1,2:PRINT", {0x86, 0x20, 0x31, 0x2C, 0x32, 0x3A, 0x87}},
      {"X=Y+1", {0x58, 0xB3, 0x59, 0xAB, 0x31}},
      {"INKEY$", {0xFF, 0x92}},
      {"LEFT$(", {0xFF, 0x8E, 0x28}},
      {"STOP", {0x91}},
      {"GOTO 10", Cat({{0x81, 0xA5}, B(" 10")})},
      {"GOSUB 10", Cat({{0x81, 0xA6}, B(" 10")})},
      {"", {}},
      // No word boundaries.
      {"FORMAT", Cat({{0x80}, B("MAT")})},
      {"ONE", {0x88, 'E'}},
      // Lower case matches keywords but stays where nothing does.
      {"print hello", Cat({{0x87}, B(" hello")})},
      {"a=inkey$", {'a', 0xB3, 0xFF, 0x92}},
      // ELSE and the apostrophe get one colon before them, never two.
      {"IF A THEN 1 ELSE 2", Cat({{0x85}, B(" A "), {0xA7}, B(" 1 "), {0x3A, 0x84}, B(" 2")})},
      {"A:ELSE", {'A', 0x3A, 0x84}},
      {"X:'R", {'X', 0x3A, 0x83, 'R'}},
      {"ELSE", {0x3A, 0x84}},
      // Quotes protect keywords, apostrophes and question marks.
      {"PRINT \"FOR'?\"", Cat({{0x87}, B(" \"FOR'?\"")})},
      {"PRINT \"FOR", Cat({{0x87}, B(" \"FOR")})},
      {"PRINT \"A\"+B", Cat({{0x87}, B(" \"A\""), {0xAB}, B("B")})},
      // A remark, by REM or apostrophe, is kept as typed.
      {"REM 'FOR\"?", Cat({{0x82}, B(" 'FOR\"?")})},
      {"'ELSE", Cat({{0x3A, 0x83}, B("ELSE")})},
      // DATA is kept as typed up to a colon, which a quote does not hide.
      {"DATA FOR,?", Cat({{0x86}, B(" FOR,?")})},
      {"DATA \"A:PRINT\"", Cat({{0x86}, B(" \"A:"), {0x87}, B("\"")})},
      // Bytes outside ASCII are copied.
      {"PRINT \"caf\xE9\"", Cat({{0x87}, B(" \"caf\xE9\"")})},
      {"\xE9PRINT", {0xE9, 0x87}},
  };
  for (const auto& c : cases) EXPECT_EQ(TokenizeLine(c.text), c.want) << c.text;
}

// An unknown code becomes hex in braces, so damaged input still lists. One 0x3A directly before
// 0x83 or 0x84 is dropped, undoing the colon that the tokenizer adds; of two colons the first
// survives. The byte after 0xFF belongs to the pair, so in 0xFF 0x3A 0x83 the 0x3A is not such a
// colon.
TEST(DetokenizeLine, Cases) {
  const std::pair<Bytes, std::string> cases[] = {
      {{0xFF, 0x92}, "INKEY$"},
      {{0xFF, 0x7E}, "{FF:7E}"},
      {{0xF9}, "{F9}"},
      {{'A', 0xFF}, "A{FF}"},
      {{0xFF, 0xFF}, "{FF:FF}"},
      {{0x80, ' ', 'I', 0xB3, '1', ' ', 0xA5, ' ', '9'}, "FOR I=1 TO 9"},
      {{0x3A, 0x83, ' ', 'X'}, "' X"},
      {{'1', ' ', 0x3A, 0x84, ' ', '2'}, "1 ELSE 2"},
      {{0x3A, 0x3A, 0x84}, ":ELSE"},
      {{'A', 0x3A, 'B', 0x3A}, "A:B:"},
      {{0x83, 'X'}, "'X"},
      {{0xFF, 0x3A, 0x83}, "{FF:3A}'"},
      {{}, ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DetokenizeLine(in), want) << core::Format("% x", in);
}

TEST(TokenizeLine, EveryKeywordRoundTrips) {
  const auto& t = BasicTokens();
  for (const auto& r : t.tokenRules) {
    Bytes want = r.bytes;
    // These two keywords gain a colon even at the start of a line, so their encoding is one byte
    // longer than the rule says.
    if (r.keyword == "'" || r.keyword == "ELSE") want.insert(want.begin(), 0x3A);
    std::string lower = r.keyword;
    for (char& ch : lower) ch = char(std::tolower(uint8_t(ch)));
    EXPECT_EQ(TokenizeLine(r.keyword), want) << r.keyword;
    EXPECT_EQ(DetokenizeLine(TokenizeLine(r.keyword)), r.keyword);
    EXPECT_EQ(DetokenizeLine(TokenizeLine(lower)), r.keyword) << lower;
  }
}

// The two lines numbered 10 must keep their file order, which demands a stable sort and no merging
// of duplicates. A line with nothing after its number is kept with no tokens, while blank lines
// vanish.
TEST(ParseAsciiBasic, Lines) {
  struct Case {
    const char* text;
    std::vector<BasicLine> want;
  };
  const Case cases[] = {
      {"20 B\n10 A\n", {{10, B("A")}, {20, B("B")}}},
      {"~10 PRINT\n", {{10, {0x87}}}},
      {"~~20 PRINT\r\n", {{20, {0x87}}}},
      {"10 \t PRINT \r\r\n\n   \n5\n", {{5, {}}, {10, {0x87}}}},
      {"  007 X", {{7, B("X")}}},
      {"0 A\n65535 B", {{0, B("A")}, {65535, B("B")}}},
      {"10 B\n5 C\n10 A\n", {{5, B("C")}, {10, B("B")}, {10, B("A")}}},
      {"10 X\r", {{10, B("X")}}},
  };
  for (const auto& c : cases) {
    auto got = ParseAsciiBasic(c.text);
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(ParseAsciiBasic, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "no BASIC lines found in file"},
      {"\n \r\n\t\n", "no BASIC lines found in file"},
      {"10 A\r\n\r\n  \n  PRINT X  \n", "line 4 has no line number: \"PRINT X\""},
      {"~load game", "line 1 has no line number: \"~load game\""},
      {"~~~10 A", "line 1 has no line number: \"~10 A\""},
      {"~", "line 1 has no line number: \"~\""},
      {"~~", "no BASIC lines found in file"},
      {"65536 A", "invalid line number \"65536\" on line 1: parsing \"65536\": value out of range"},
      {"10 A\n99999999999999999999999 B",
       "invalid line number \"99999999999999999999999\" on line 2: "
       "parsing \"99999999999999999999999\": value out of range"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseAsciiBasic(text);
    ASSERT_FALSE(got.ok()) << text;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// Each stored line is a two-byte link, a big-endian number, the tokens and a 0. The parser finds
// the next line by that 0 and not by the link; a zero link ends the program. A leading 0xFF marks
// a three-byte file header, accepted here even with a length field of 0.
TEST(ParseTokenizedBasic, Lines) {
  const Bytes line10 = {0x12, 0x34, 0x00, 0x0A, 0x87, 0x00};  // the stored link is ignored
  const Bytes line20 = {0x00, 0x01, 0x00, 0x14, 0x00};
  const std::vector<BasicLine> both = {{10, {0x87}}, {20, {}}};
  const std::pair<Bytes, std::vector<BasicLine>> cases[] = {
      {Cat({line10, line20, {0, 0}}), both},
      {Cat({{0xFF, 0x00, 0x00}, line10, line20, {0, 0}}), both},
      {Cat({line10, line20}), both},             // no zero link
      {Cat({line10, line20, {0x00}}), both},     // one byte short of a zero link
      {Cat({line20, line10, {0, 0}}), {{20, {}}, {10, {0x87}}}},  // file order kept
      {Cat({line10, {0, 0}, line20}), {{10, {0x87}}}},  // nothing after the zero link
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseTokenizedBasic(in);
    ASSERT_TRUE(got.ok()) << core::Format("% x", in) << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << core::Format("% x", in);
  }
}

// Offsets count from the first byte after the file header, so the truncated line is at 6 with or
// without one. The number 256 comes from the bytes 0x01 0x00, which shows that a zero inside a
// line header is not taken for the terminator.
TEST(ParseTokenizedBasic, Errors) {
  const Bytes line10 = {0x26, 0x07, 0x00, 0x0A, 0x87, 0x00};
  const std::pair<Bytes, const char*> cases[] = {
      {{}, "no lines parsed from tokenized BASIC file"},
      {{0, 0}, "no lines parsed from tokenized BASIC file"},
      {{0xFF, 0x01, 0x00}, "no lines parsed from tokenized BASIC file"},
      {{0xFF, 0x00}, "truncated BASIC line header at offset 0"},
      {Cat({line10, {0x26, 0x0C, 0x00}}), "truncated BASIC line header at offset 6"},
      {Cat({{0xFF, 0x00, 0x09}, line10, {0x26, 0x0C, 0x00}}), "truncated BASIC line header at offset 6"},
      {{0x26, 0x07, 0x00, 0x0A}, "unterminated BASIC line 10"},
      {Cat({line10, {0x26, 0x0C, 0x01, 0x00, 0x87, 0x41}}), "unterminated BASIC line 256"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ParseTokenizedBasic(in);
    ASSERT_FALSE(got.ok()) << core::Format("% x", in);
    EXPECT_EQ(got.error().Message(), want);
  }
}

// A line takes two link bytes, two number bytes, its tokens and a 0, and its link is the address
// just after that. Three tokens at 0x0E01 give 0x0E01 + 8 = 0x0E09, and the two-byte zero link
// puts End at 0x0E0B. In the overflow case 0xFFF0 + 25 = 0x10009 is stored as 0x0009, while End
// stays at 0x1000B.
TEST(CompileBasicProgram, Layout) {
  struct Case {
    std::vector<BasicLine> lines;
    uint16_t txttab;
    Bytes want;
    uint64_t end;
  };
  const Case cases[] = {
      {{{10, {1, 2, 3}}}, 0x0E01, {0x0E, 0x09, 0x00, 0x0A, 1, 2, 3, 0, 0, 0}, 0x0E0B},
      {{{10, {0x87}}, {300, {}}},
       0x2601,
       {0x26, 0x07, 0x00, 0x0A, 0x87, 0x00, 0x26, 0x0C, 0x01, 0x2C, 0x00, 0x00, 0x00},
       0x260E},
      {{}, 0x1E01, {0, 0}, 0x1E03},
      // Past $FFFF the links keep their low 16 bits and the end says how far it went.
      {{{1, Bytes(20, 'A')}}, 0xFFF0, Cat({{0x00, 0x09, 0x00, 0x01}, Bytes(20, 'A'), {0, 0, 0}}), 0x1000B},
  };
  for (const auto& c : cases) {
    BasicImage img = CompileBasicProgram(c.lines, c.txttab);
    EXPECT_EQ(img.Bytes, c.want) << core::Format("% x", c.want);
    EXPECT_EQ(img.End, c.end);
  }
}

// demo.tok was made by an independent tool from demo.bas.
TEST(BasicFixture, ListingCompilesToTheStoredImage) {
  const Bytes bas = ReadFixture("demo.bas");
  const Bytes tok = ReadFixture("demo.tok");
  // The three-byte header must be there before it is skipped; otherwise begin() + 3 would pass the
  // end.
  ASSERT_GT(tok.size(), 3u);
  const Bytes stored(tok.begin() + 3, tok.end());
  ASSERT_EQ(size_t(tok[1] << 8 | tok[2]), stored.size());

  auto lines = ParseAsciiBasic(std::string_view(reinterpret_cast<const char*>(bas.data()), bas.size()));
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  BasicImage img = CompileBasicProgram(*lines, 0x2601);
  EXPECT_EQ(core::Format("% x", img.Bytes), core::Format("% x", stored));
  EXPECT_EQ(img.End, 0x2601u + stored.size());

  auto parsed = ParseTokenizedBasic(tok);
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();
  EXPECT_EQ(*parsed, *lines);
  EXPECT_EQ(CompileBasicProgram(*parsed, 0x2601).Bytes, stored);
}

// The text is compared exactly, so demo.bas must already be in line-number order and in the form
// the detokenizer prints.
TEST(BasicFixture, StoredImageListsAsTheListing) {
  const Bytes bas = ReadFixture("demo.bas");
  auto parsed = ParseTokenizedBasic(ReadFixture("demo.tok"));
  ASSERT_TRUE(parsed.ok()) << parsed.error().Message();

  std::istringstream in(std::string(bas.begin(), bas.end()));
  std::string want;
  size_t i = 0;
  while (std::getline(in, want)) {
    ASSERT_LT(i, parsed->size());
    // A question mark is stored as PRINT and lists as PRINT.
    if (want.starts_with("90 ?")) want.replace(3, 1, "PRINT");
    const auto& l = (*parsed)[i++];
    EXPECT_EQ(core::Format("%d %s", l.LineNum, DetokenizeLine(l.Tokens)), want);
  }
  EXPECT_EQ(i, parsed->size());
}

// Gives each test its own directory, named after the test, so that tests run in parallel do not
// touch each other's files.
class LoadBasicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("basic_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& content) {
    auto p = dir_ / name;
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is handed out.
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  std::filesystem::path dir_;
};

TEST_F(LoadBasicFileTest, BothKindsGiveTheSameImage) {
  const Bytes tok = ReadFixture("demo.tok");
  const Bytes bas = ReadFixture("demo.bas");
  // The kind is found from the content, never from the name.
  const std::string files[] = {
      Write("demo.bas", std::string(bas.begin(), bas.end())),
      Write("demo.tok", std::string(tok.begin(), tok.end())),
      Write("tokenized.bas", std::string(tok.begin(), tok.end())),
      Write("headerless.txt", std::string(tok.begin() + 3, tok.end())),
  };
  for (const auto& f : files) {
    auto got = LoadBasicFile(f, 0x2601);
    ASSERT_TRUE(got.ok()) << f << ": " << got.error().Message();
    EXPECT_EQ(got->Bytes, Bytes(tok.begin() + 3, tok.end())) << f;
    EXPECT_EQ(got->End, 0x2601u + tok.size() - 3) << f;
    EXPECT_EQ(got->Lines, 10u) << f;
  }
}

TEST_F(LoadBasicFileTest, Errors) {
  const std::string fifo = (dir_ / "fifo.bas").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = Write("big.bas", "10 END\n");
  std::filesystem::resize_file(big, kMaxBasicFileBytes + 1);
  // The Latin-1 case shows what reading text as tokens gives: the digits 1 and 0 become the link,
  // the space and P (0x20 0x50) the line number 8272, and no zero byte ends the line. The
  // short.tok string needs its explicit length 6, because its embedded zero bytes would otherwise
  // end it early.
  const std::pair<std::string, std::string> cases[] = {
      {(dir_ / "missing.bas").string(), "open " + (dir_ / "missing.bas").string() + ": no such file or directory"},
      // Refused before a byte is read: no wait for a writer, no endless read.
      {dir_.string(), "open " + dir_.string() + ": not a regular file"},
      {fifo, "open " + fifo + ": not a regular file"},
      {"/dev/zero", "open /dev/zero: not a regular file"},
      {big, "read " + big + ": larger than 1048576 bytes"},
      {Write("empty.bas", ""), "parse ASCII BASIC error: no BASIC lines found in file"},
      {Write("noline.bas", "10 A\nPRINT\n"), "parse ASCII BASIC error: line 2 has no line number: \"PRINT\""},
      // A Latin-1 letter makes a listing look tokenized.
      {Write("latin1.bas", "10 PRINT \"caf\xE9\"\n"), "parse tokenized BASIC error: unterminated BASIC line 8272"},
      {Write("short.tok", std::string("\xFF\x00\x03\x26\x05\x00", 6)),
       "parse tokenized BASIC error: truncated BASIC line header at offset 0"},
  };
  for (const auto& [file, want] : cases) {
    auto got = LoadBasicFile(file, 0x2601);
    ASSERT_FALSE(got.ok()) << file;
    EXPECT_EQ(got.error().Message(), want);
  }
}

// The limit is inclusive: 1048576 bytes are accepted, one more is not. The padding newlines are
// blank lines and add nothing to the line count.
TEST_F(LoadBasicFileTest, AFileOfExactlyTheLargestSizeIsRead) {
  std::string listing = "10 END\n";
  listing.resize(kMaxBasicFileBytes, '\n');
  auto got = LoadBasicFile(Write("full.bas", listing), 0x2601);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Lines, 1u);
}

TEST_F(LoadBasicFileTest, AsciiListingIsSortedBeforeLayout) {
  auto got = LoadBasicFile(Write("order.bas", "20 END\n~10 ?\n"), 0x0E01);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Bytes, (Bytes{0x0E, 0x07, 0x00, 0x0A, 0x87, 0x00, 0x0E, 0x0D, 0x00, 0x14, 0x8A, 0x00, 0x00, 0x00}));
  EXPECT_EQ(got->End, 0x0E0Fu);
  EXPECT_EQ(got->Lines, 2u);
}

}  // namespace
