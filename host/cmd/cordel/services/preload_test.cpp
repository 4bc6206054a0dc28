/*
 * Checks the number and S-record parsers directly and the loaders through real files. A typical
 * loader test writes an image with File, runs the loader on a ToPico channel, and compares what
 * Drain takes out with messages built by Preload. Expected failures are compared by their full
 * panic text, so the nesting of error messages is fixed here too. panicCount, the_ram and SamBits
 * live outside the fixture: tests reset the first before an expected panic in a loop, and the ROM
 * tests set the_ram themselves and clear it at the end.
 */
#include "services/preload.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/panic.h"
#include "base/testing/log_capture.h"
#include "link/message_types.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"

namespace {

namespace fs = std::filesystem;

bool HasLine(const std::vector<std::string>& lines, const std::string& want) {
  for (const auto& l : lines) {
    if (l == want) return true;
  }
  return false;
}

// Takes messages until TryRecv has none, without waiting. The loaders run on the test's own
// thread, so all they sent is already queued, and the channel is empty afterwards for a second
// load.
std::vector<core::Bytes> Drain(ToPico& ch) {
  std::vector<core::Bytes> out;
  while (auto m = ch.TryRecv()) out.push_back(*m);
  return out;
}

// Consecutive byte values make a chunk cut at the wrong place visible. Values wrap after 0xFF.
core::Bytes Range(uint8_t first, size_t n) {
  core::Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

core::Bytes Concat(std::initializer_list<core::Bytes> parts) {
  core::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Builds the expected message for one chunk, so data must not exceed the 60 bytes that sendData
// puts in a message; longer data has to be split by the test.
core::Bytes Preload(uint32_t addr, const core::Bytes& data) {
  core::Bytes m{C_PRE_LOAD, static_cast<uint8_t>(0x80 + 2 + data.size()), static_cast<uint8_t>(addr >> 8),
                static_cast<uint8_t>(addr)};
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

// Gives each test its own temporary directory, removed with everything in it afterwards, so tests
// can reuse file names.
class PreloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panicCount = 0;
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/preloadtestXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string File(const std::string& name, const core::Bytes& content) {
    std::string path = (dir_ / name).string();
    // Binary mode keeps bytes such as 0x0A as they are. The stream is a temporary that closes at
    // the end of this statement, so the file is complete before its path is returned; an existing
    // file of that name is replaced.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
    return path;
  }
  std::string File(const std::string& name, const std::string& text) {
    return File(name, core::Bytes(text.begin(), text.end()));
  }

  // The panic message of running f, or "" when it returns.
  template <class F>
  std::string PanicOf(F&& f) {
    try {
      f();
    } catch (const PanicError& e) {
      // Other exception types are not caught and fail the test. A real panic text starts with
      // "PANIC:", so it cannot be confused with the empty result.
      return e.what();
    }
    return "";
  }

  fs::path dir_;
};

// Besides the prefixes, the cases sit on the upper limits: 255 for 8 bits, 65535 for 16, and the
// largest 64-bit value, which takes the separate limit branch. "0177" is octal, 64 + 56 + 7 = 127.
TEST(SmartAtoi, ReadsEveryPrefix) {
  struct Case {
    const char* text;
    int bits;
    uint64_t value;
  } cases[] = {
      {"$A000", 16, 0xA000}, {"$a000", 16, 0xA000}, {"0xA000", 16, 0xA000}, {"0XA000", 16, 0xA000},
      {"40960", 16, 40960},  {"%101", 16, 5},        {"0b101", 16, 5},       {"0B101", 16, 5},
      {"0177", 16, 127},     {"0", 16, 0},           {"65535", 16, 65535},   {"$FFFF", 16, 0xFFFF},
      {"255", 8, 255},       {"18446744073709551615", 64, UINT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(SmartAtoi(c.text, c.bits), c.value) << c.text;
}

// Covers a hexadecimal number without its prefix, values one above the limit, prefixes with no
// digits after them, digits too large for the base, and signs or spaces on either side.
TEST(SmartAtoi, RefusesWhatIsNotOneWholeNumberThatFits) {
  struct Case {
    const char* text;
    int bits;
  } cases[] = {
      {"A000", 16}, {"65536", 16}, {"$10000", 16}, {"256", 8}, {"", 16},  {"$", 16},   {"0x", 16},
      {"%", 16},    {"08", 16},    {"0b102", 16},  {"12a", 16}, {"-1", 16}, {"+1", 16}, {" 1", 16},
      {"1 ", 16},   {"$-1", 16},   {"18446744073709551616", 64},
  };
  for (const auto& c : cases) {
    panicCount = 0;
    try {
      SmartAtoi(c.text, c.bits);
      ADD_FAILURE() << "accepted " << c.text;
    } catch (const PanicError& e) {
      // The message quotes the text as given, including a prefix that had already been stripped
      // when the parse failed.
      EXPECT_EQ(e.what(), Format("PANIC: Bad numeric parse: %q", c.text));
    }
  }
}

// In the first line the count 0x13 is 19, which leaves 16 data bytes after address and checksum.
// The sum is 19 + 120 = 139 = 0x8B, whose complement is the stored 0x74.
TEST(DecodeSLine, DecodesS1AndS9AndSkipsOtherLines) {
  LogCapture log;
  auto s1 = DecodeSLine("S1130000000102030405060708090A0B0C0D0E0F74");
  ASSERT_TRUE(s1.has_value());
  EXPECT_EQ(s1->typenum, '1');
  EXPECT_EQ(s1->addr, 0u);
  EXPECT_EQ(s1->data, Range(0, 16));
  EXPECT_EQ(s1->checksum, 0x74);
  EXPECT_TRUE(HasLine(log.Lines(), "checksum 74 sum 74"));

  auto s9 = DecodeSLine("S9030E00EE");
  ASSERT_TRUE(s9.has_value());
  EXPECT_EQ(s9->typenum, '9');
  EXPECT_EQ(s9->addr, 0x0E00u);
  EXPECT_TRUE(s9->data.empty());

  // A wrong checksum is only logged beside the right one.
  auto bad = DecodeSLine("s1050102aabb00");
  EXPECT_FALSE(bad.has_value()) << "lower-case s is no record";
  auto wrong = DecodeSLine("S1050102aabbFF");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->data, (core::Bytes{0xAA, 0xBB}));
  // 5 + 1 + 2 + 0xAA + 0xBB = 0x16D; the complement of the low byte 0x6D is 0x92.
  EXPECT_TRUE(HasLine(log.Lines(), "checksum ff sum 92"));

  // The first two are too short to hold a type. The others have a different type or first
  // character, and a leading space is not skipped.
  for (const char* line : {"", "S", "S0030000FC", "S5030002FA", "S2080000000102030405", "X1030000FC", " S1030000FC"}) {
    EXPECT_FALSE(DecodeSLine(line).has_value()) << line;
  }
}

// The cases follow the order of the checks in DecodeSLine, and each line passes the checks before
// the one it is meant to fail. For example, "S103g000FC" has the 10 characters that count 3
// requires, so the address field is what fails.
TEST(DecodeSLine, MalformedRecordsFailWithTheLine) {
  struct Case {
    const char* line;
    std::string cause;
  } cases[] = {
      {"S1", "Bad count field \"\" in SRecord \"S1\""},
      {"S1zz0000FC", "Bad count field \"zz\" in SRecord \"S1zz0000FC\""},
      {"S102", "Count 2 below 3 in SRecord \"S102\""},
      {"S1050000AA", "SRecord \"S1050000AA\" is shorter than its count 5 requires"},
      {"S103g000FC", "Bad address field \"g000\" in SRecord \"S103g000FC\""},
      {"S1050000AAxyFC", "Bad data field \"xy\", index 1, in SRecord \"S1050000AAxyFC\""},
      {"S1030000-1", "Bad checksum field \"-1\" in SRecord \"S1030000-1\""},
  };
  for (const auto& c : cases) {
    panicCount = 0;
    try {
      DecodeSLine(c.line);
      ADD_FAILURE() << "accepted " << c.line;
    } catch (const PanicError& e) {
      // "PANIC:" appears twice because the caught message, prefix included, becomes part of the
      // new one.
      EXPECT_EQ(e.what(), Format("PANIC: Error in DecodeSLine(%q): PANIC: %s", c.line, c.cause));
    }
  }
}

TEST_F(PreloadTest, DecbSendsRecordsInChunksThenTheStartAddress) {
  // 130 bytes need two full chunks and one of 10. The last chunk starts at 0x3000 + 120 = 0x3078
  // with the value 0x10 + 120 = 0x88.
  core::Bytes data = Range(0x10, 130);
  core::Bytes file = Concat({{0x00, 0x00, 130, 0x30, 0x00}, data, {0x00, 0x00, 0x00, 0x12, 0x34},
                             {0xFF, 0x00, 0x00, 0x30, 0x00}, {0x55, 0x55}});
  std::string path = File("a.decb", file);
  ToPico ch(16);
  LogCapture log;
  PreUploadDecb(path, ch);
  std::vector<core::Bytes> want{
      Preload(0x3000, core::Bytes(data.begin(), data.begin() + 60)),
      Preload(0x303C, core::Bytes(data.begin() + 60, data.begin() + 120)),
      Preload(0x3078, core::Bytes(data.begin() + 120, data.end())),
      {0xA3, 0x84, 0xFF, 0xFE, 0x30, 0x00},
  };
  EXPECT_EQ(Drain(ch), want) << "a zero-length record sends nothing; bytes after the end record are ignored";
  EXPECT_TRUE(HasLine(log.Lines(), "PreUploadDecb: n=10. a=3078 d= { 88 89 8a 8b 8c 8d 8e 8f 90 91 }"));
  EXPECT_TRUE(HasLine(log.Lines(), "PreUploadDecb: reset vector is 3000"));
  EXPECT_TRUE(HasLine(log.Lines(), "PreUploadDecb: end while"));
}

// The first file ends with a 0xFF record whose address is 0, so no start message follows. The
// second has no end record, and its single byte at $FFFF is the last that fits. An empty file is
// valid and sends nothing.
TEST_F(PreloadTest, DecbWithoutStartAddressOrEndRecord) {
  struct Case {
    core::Bytes file;
    std::vector<core::Bytes> sent;
  } cases[] = {
      {{0x00, 0x00, 0x02, 0x10, 0x00, 0xAA, 0xBB, 0xFF, 0x00, 0x00, 0x00, 0x00}, {Preload(0x1000, {0xAA, 0xBB})}},
      {{0x00, 0x00, 0x01, 0xFF, 0xFF, 0xAA}, {Preload(0xFFFF, {0xAA})}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    ToPico ch(16);
    PreUploadDecb(File("b.decb", c.file), ch);
    EXPECT_EQ(Drain(ch), c.sent);
  }
}

// Because records go out as they are parsed, a good record ahead of the bad one is still sent.
// That second case also shows the control byte being judged before the header length: with one
// byte left, the error is the bad control byte, not a record cut short.
TEST_F(PreloadTest, DecbFailuresNameTheFileAndSendNothingOfTheBadRecord) {
  // This file is never created, so reading it fails before any parsing.
  std::string missing = (dir_ / "none.decb").string();
  struct Case {
    core::Bytes file;
    std::string cause;
    size_t sent;  // messages of the good records before it
  } cases[] = {
      {{0x55, 1, 2, 3, 4, 5, 6}, "bad control byte $55, which is 7 bytes from end", 0},
      {{0x00, 0x00, 0x01, 0x10, 0x00, 0xAA, 0x07}, "bad control byte $7, which is 1 bytes from end", 1},
      {{0x00, 0x00, 0x04, 0x10, 0x00, 0xAA}, "record of 4 bytes at $1000 cut short, 6 bytes from end", 0},
      {{0x00, 0x00, 0x04}, "record cut short: control byte $0, 3 bytes from end", 0},
      {{0xFF, 0x00, 0x00, 0x30}, "record cut short: control byte $ff, 4 bytes from end", 0},
      {{0x00, 0x00, 0x02, 0xFF, 0xFF, 0xAA, 0xBB}, "record of 2 bytes at $FFFF runs past $FFFF", 0},
  };
  for (const auto& c : cases) {
    panicCount = 0;
    std::string path = File("c.decb", c.file);
    ToPico ch(16);
    EXPECT_EQ(PanicOf([&] { PreUploadDecb(path, ch); }),
              Format("PANIC: Error during PreUploadDecb(%q): PANIC: %s", path, c.cause));
    EXPECT_EQ(Drain(ch).size(), c.sent) << c.cause;
  }
  ToPico ch(4);
  EXPECT_EQ(PanicOf([&] { PreUploadDecb(missing, ch); }),
            Format("PANIC: Error during PreUploadDecb(%q): PANIC: cannot ReadFile %q: open %s: no such file or "
                   "directory",
                   missing, missing, missing));
}

TEST_F(PreloadTest, SrecSendsS1DataAndTheS9Start) {
  // The count is 103, or 0x67: two address bytes, 100 data bytes and a checksum. One record thus
  // needs two messages, the second at 0x2000 + 60 = 0x203C.
  std::string long1 = "S1" + Format("%02X", 3 + 100) + "2000";
  for (int i = 0; i < 100; i++) long1 += Format("%02X", i);
  long1 += "00";  // a wrong checksum: the record is still used
  // Mixes CR LF, LF and a lone CR as line ends, and leaves the last line without one; the final S1
  // must still be read.
  std::string text = "S00600004844521B\r\nS1130000000102030405060708090A0B0C0D0E0F74\n" + long1 +
                     "\rS5030002FA\nnot a record\nS9030E00EE\nS9030000FC\nS1040100AA50";
  std::string path = File("a.srec", text);
  ToPico ch(16);
  LogCapture log;
  PreUploadSrec(path, ch);
  core::Bytes hundred = Range(0, 100);
  std::vector<core::Bytes> want{
      Preload(0x0000, Range(0, 16)),
      Preload(0x2000, core::Bytes(hundred.begin(), hundred.begin() + 60)),
      Preload(0x203C, core::Bytes(hundred.begin() + 60, hundred.end())),
      {0xA3, 0x84, 0xFF, 0xFE, 0x0E, 0x00},
      Preload(0x0100, {0xAA}),
  };
  auto sent = Drain(ch);
  EXPECT_EQ(sent, want) << "S0, S5 and other lines are skipped; S9 does not end the file; start 0 sends nothing";
  ASSERT_FALSE(sent.empty());
  // 0x80 + 2 + 16 = 0x92: the length byte written out, independently of the Preload helper.
  EXPECT_EQ(sent[0][1], 0x92);
  auto lines = log.Lines();
  EXPECT_TRUE(HasLine(lines, "SREC: line \"S5030002FA\""));
  EXPECT_TRUE(HasLine(lines, "SREC: line \"\"")) << "a carriage return becomes a line end";
  EXPECT_TRUE(HasLine(lines, "=-=-= nil"));
  // Format prints the fields in decimal: 3584 is 0x0E00 and 238 is 0xEE.
  EXPECT_TRUE(HasLine(lines, "SREC[9] {9 3584 [] 238}"));
  EXPECT_TRUE(HasLine(lines, "PreUploadSrec: reset vector is e00"));
  EXPECT_TRUE(HasLine(lines, "PreUpload: n=1. a=100 d= {  aa }"));
}

// Each text starts with a good record, so one message is sent before the failure; the good record
// after the bad one in the first text is not reached. "S10401" has 6 characters where count 4
// requires 12, and its error is wrapped twice, by DecodeSLine and by the loader.
TEST_F(PreloadTest, SrecFailures) {
  struct Case {
    std::string text;
    std::string cause;
    size_t sent;
  } cases[] = {
      {"S1040100AA50\nS105FFFFAABB00\nS1040200AA50\n", "S1 record of 2 bytes at $FFFF runs past $FFFF", 1},
      {"S1040100AA50\nS10401\n", "Error in DecodeSLine(\"S10401\"): PANIC: SRecord \"S10401\" is shorter than its "
                                 "count 4 requires",
       1},
  };
  for (const auto& c : cases) {
    panicCount = 0;
    std::string path = File("b.srec", c.text);
    ToPico ch(16);
    EXPECT_EQ(PanicOf([&] { PreUploadSrec(path, ch); }),
              Format("PANIC: Error during PreUploadSrec(%q): PANIC: %s", path, c.cause));
    EXPECT_EQ(Drain(ch).size(), c.sent) << c.cause;
  }
}

// The limit itself already counts as too long: 65536 characters end the load quietly and the
// record after them is lost, while 65535 are read and skipped like any other non-record line.
TEST_F(PreloadTest, SrecLineTooLongEndsTheLoadWithoutFailure) {
  std::string path = File("c.srec", "S1040100AA50\n" + std::string(65536, 'S') + "\nS1040200AA50\n");
  ToPico ch(16);
  EXPECT_EQ(PanicOf([&] { PreUploadSrec(path, ch); }), "");
  EXPECT_EQ(Drain(ch), (std::vector<core::Bytes>{Preload(0x0100, {0xAA})}));
  std::string fine = File("d.srec", "S1040100AA50\n" + std::string(65535, 'x') + "\nS1040200AA50\n");
  // Confirms that the channel is empty, so the count of 2 below belongs to the second load alone.
  EXPECT_EQ(Drain(ch).size(), 0u);
  PreUploadSrec(fine, ch);
  EXPECT_EQ(Drain(ch).size(), 2u) << "a line just below the limit is read (and skipped)";
}

// The 0x4000 bytes from $C000 reach exactly to $FFFF and so cover the I/O page, where an ordinary
// write could act on registers instead of being stored.
TEST_F(PreloadTest, RomLandsInTheMirrorAsItIs) {
  auto ram = std::make_shared<Coco1Ram>();
  the_ram.store(ram);
  core::Bytes rom(0x4000);
  // The factor 7 is odd, so 256 neighbouring bytes all differ and a shifted copy would show.
  for (size_t i = 0; i < rom.size(); i++) rom[i] = static_cast<uint8_t>(i * 7 + 1);
  std::string path = File("ext.0xC000.rom", rom);
  const uint32_t sam = 0x1234;
  SamBits = sam;
  ToPico ch(4);
  LogCapture log;
  PreUpload(path, ch);
  EXPECT_EQ(SamBits.load(), sam) << "ROM bytes over $FFC0-$FFDF are no SAM writes";
  core::Bytes got(rom.size());
  for (uint32_t i = 0; i < rom.size(); i++) got[i] = ram->Peek1(0xC000 + i);
  EXPECT_EQ(got, rom);
  // The byte just below the image must stay untouched.
  EXPECT_EQ(ram->Peek1(0xBFFF), 0);
  EXPECT_FALSE(ch.TryRecv().has_value()) << "nothing goes to the board";
  EXPECT_TRUE(HasLine(log.Lines(), Format("PreUploadRom: loaded %q (%d bytes) at $C000 into the_ram", path, 16384)));

  // On a CoCo 3 mirror the bytes go where the CPU's map puts $C000.
  auto ram3 = std::make_shared<Coco3Ram>();
  the_ram.store(ram3);
  PreUpload(File("small.$C000.rom", core::Bytes(rom.begin(), rom.begin() + 256)), ch);
  // If the map left $C000 where it is, the loop below could not tell a translated store from an
  // untranslated one.
  ASSERT_NE(ram3->Physical(0xC000), 0xC000u);
  for (uint32_t i = 0; i < 256; i++) ASSERT_EQ(ram3->PPeek1(ram3->Physical(0xC000 + i)), rom[i]) << i;
  the_ram.store(nullptr);
}

// The same address is spelled in several bases, and "x.y.%1000.rom" shows that only the part
// before "rom" counts. At $FFFE the two-byte image just fits.
TEST_F(PreloadTest, RomAddressComesFromTheName) {
  auto ram = std::make_shared<Coco1Ram>();
  the_ram.store(ram);
  core::Bytes rom{0xDE, 0xAD};
  struct Case {
    std::string name;
    uint32_t addr;
  } cases[] = {{"a.$A000.rom", 0xA000}, {"a.0xA000.rom", 0xA000}, {"a.40960.rom", 0xA000},
               {"x.y.%1000.rom", 8}, {"a.0.rom", 0}, {"a.$FFFE.rom", 0xFFFE}};
  for (const auto& c : cases) {
    ToPico ch(4);
    PreUpload(File(c.name, rom), ch);
    EXPECT_EQ(ram->Peek1(c.addr), 0xDE) << c.name;
    EXPECT_EQ(ram->Peek1(c.addr + 1), 0xAD) << c.name;
  }
  // The first name fails in SmartAtoi, before PreUploadRom is entered, so its message lacks the
  // "Error during" part. The second has a valid address but its two bytes run past $FFFF, which is
  // found inside the loader.
  std::string badAddr = File("a.A000.rom", rom), past = File("a.$FFFF.rom", rom);
  struct Failure {
    std::string path;
    std::string message;
  } failures[] = {
      {badAddr, "PANIC: Bad numeric parse: \"A000\""},
      {past, Format("PANIC: Error during PreUploadRom(%q): PANIC: ROM image of 2 bytes at $FFFF runs past $FFFF", past)},
  };
  for (const auto& f : failures) {
    panicCount = 0;
    ToPico ch(4);
    EXPECT_EQ(PanicOf([&] { PreUpload(f.path, ch); }), f.message);
  }
  the_ram.store(nullptr);
}

// The .bin file holds a valid DECB record, so only its suffix can be the reason for the refusal.
// The other two names need no file, since they are refused before anything is opened; the suffix
// match is case-sensitive, and "x.rom" splits into two parts where three are needed.
TEST_F(PreloadTest, NamesWithoutAKnownSuffixFailBeforeAnythingIsSent) {
  std::string bin = File("x.bin", core::Bytes{0, 0, 1, 0x10, 0, 0xAA});
  struct Case {
    std::string name;
    std::string message;
  } cases[] = {
      {bin, Format("PANIC: Missing suffix on filename: %q (expected '.decb' or '.srec' or '.rom')", bin)},
      {"prog.DECB", "PANIC: Missing suffix on filename: \"prog.DECB\" (expected '.decb' or '.srec' or '.rom')"},
      {"x.rom", "PANIC: Expected basename.address.rom in \"x.rom\""},
  };
  for (const auto& c : cases) {
    panicCount = 0;
    ToPico ch(4);
    EXPECT_EQ(PanicOf([&] { PreUploadArgs({c.name}, ch); }), c.message);
    EXPECT_FALSE(ch.TryRecv().has_value());
  }
}

TEST_F(PreloadTest, ArgsLoadInOrderSkippingEmptyNames) {
  std::string a = File("a.decb", core::Bytes{0x00, 0x00, 0x01, 0x10, 0x00, 0xAA});
  std::string b = File("b.srec", "S1040200BB3E\n");
  ToPico ch(8);
  LogCapture log;
  PreUploadArgs({a, "", b}, ch);
  EXPECT_EQ(Drain(ch), (std::vector<core::Bytes>{Preload(0x1000, {0xAA}), Preload(0x0200, {0xBB})}));
  auto lines = log.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PreUploadArgs: done.");
  // The empty name is dropped in PreUploadArgs, before PreUpload would log it or panic over its
  // missing suffix.
  EXPECT_FALSE(HasLine(lines, "PreUpload: \"\""));
}

}  // namespace
