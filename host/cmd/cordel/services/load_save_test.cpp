// ~load and ~save against the simulated board over a real exec: wire.
#include "services/load_save.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "mirror/coco1_ram.h"
#include "services/basic.h"
#include "services/testing/board_link.h"
#include "services/testing/pak_archives.h"

namespace {

namespace fs = std::filesystem;
using boardtest::BoardLink;
using paktest::ReadFile;
using paktest::ScratchDir;
using paktest::WriteFile;

// Stores v high byte first, the order in which the board's CPU keeps words: 0x0E0B at 0x1B puts
// 0x0E in 0x1B and 0x0B in 0x1C. Bits above the low sixteen are dropped.
void putWord(core::Bytes& ram, uint32_t at, uint32_t v) {
  ram[at] = static_cast<uint8_t>(v >> 8);
  ram[at + 1] = static_cast<uint8_t>(v);
}

// A Color BASIC zero page with no program; the pointers load sets hold
// 0xAA so that a missed write shows.
core::Bytes basicRam(uint32_t txttab, uint32_t memsiz) {
  // Zero fill also makes the link word at TXTTAB zero, which is how BASIC marks the end of a
  // program, here an empty one.
  core::Bytes ram(65536, 0);
  for (uint32_t a : {0x08u, 0x1Du, 0x1Eu, 0x1Fu, 0x20u, 0x23u, 0x24u, 0x2Du, 0x2Eu, 0x33u, 0x34u, 0xA6u, 0xA7u}) ram[a] = 0xAA;
  putWord(ram, 0x19, txttab);
  // An empty program is just its two zero link bytes, so variables start two past TXTTAB.
  putWord(ram, 0x1B, txttab + 2);
  putWord(ram, 0x27, memsiz);
  // Load must zero the byte in front of the program, so it starts out dirty. TXTTAB 0 has no byte
  // before it, and the index would wrap.
  if (txttab > 0) ram[txttab - 1] = 0xAA;
  return ram;
}

// Each test gets a fresh host-side mirror through the global the_ram. The board link is left to
// the test body, since its RAM differs per case and one test needs to run before any link exists.
class LoadSave : public ::testing::Test {
 protected:
  void SetUp() override {
    mirror_ = std::make_shared<Coco1Ram>();
    the_ram.store(mirror_);
  }
  void TearDown() override { the_ram.store(nullptr); }
  std::string file(const std::string& name, const std::string& content) {
    WriteFile(dir_.path() / name, content);
    return (dir_.path() / name).string();
  }
  // Reads the host's mirror rather than the board, to show that load keeps both in step.
  core::Bytes mirrored(uint32_t from, uint32_t n) {
    core::Bytes b;
    for (uint32_t i = 0; i < n; i++) b.push_back(mirror_->Peek1(from + i));
    return b;
  }

  ScratchDir dir_;
  std::shared_ptr<Coco1Ram> mirror_;
};

TEST_F(LoadSave, LoadSetsEveryPointerOfBasicAndNothingElse) {
  // One line of three token bytes (X=1) at $0E01 under MEMSIZ $7FFF.
  core::Bytes want = basicRam(0x0E01, 0x7FFF);
  BoardLink board(want);
  ASSERT_FALSE(ExecuteLoadCommand("  " + file("one.bas", "10 X=1\n") + " "));

  // Link to the next line ($0E01 + 8 = $0E09), line number 10, then X, the token for =, the digit
  // 1 and the line's closing zero. The last two zeros are the end link, so the program ends at
  // $0E0B.
  const core::Bytes image = {0x0E, 0x09, 0x00, 0x0A, 0x58, 0xB3, 0x31, 0x00, 0x00, 0x00};
  want[0x0E00] = 0;
  std::copy(image.begin(), image.end(), want.begin() + 0x0E01);
  // With no variables or arrays yet, all three table pointers meet at the first byte past the
  // program.
  for (uint32_t a : {0x1Bu, 0x1Du, 0x1Fu}) putWord(want, a, 0x0E0B);
  // String space is empty, so its bottom equals MEMSIZ.
  putWord(want, 0x23, 0x7FFF);
  putWord(want, 0x2D, 0);
  // This pointer and the one at $A6 rest on the zero byte before the program, not on its first
  // byte.
  putWord(want, 0x33, 0x0E00);
  putWord(want, 0xA6, 0x0E00);
  want[0x08] = 0;
  // Comparing all 64K is what proves that nothing else was touched.
  EXPECT_EQ(board.Ram(), want);
  EXPECT_EQ(mirrored(0x0E00, 11), core::Bytes(want.begin() + 0x0E00, want.begin() + 0x0E0B));
  EXPECT_EQ(mirrored(0x1B, 6), core::Bytes(want.begin() + 0x1B, want.begin() + 0x21));
  EXPECT_EQ(mirrored(0xA6, 2), (core::Bytes{0x0E, 0x00}));

  // With MEMSIZ unknown STRTAB is left alone.
  core::Bytes noMemsiz = basicRam(0x0E01, 0);
  BoardLink second(noMemsiz);
  ASSERT_FALSE(ExecuteLoadCommand(file("one.bas", "10 X=1\n")));
  core::Bytes got = second.Ram();
  EXPECT_EQ(got[0x23], 0xAA);
  EXPECT_EQ(got[0x24], 0xAA);
  // Shows that the load did run, so the untouched STRTAB above means something.
  EXPECT_EQ(got[0x1B], 0x0E);
}

TEST_F(LoadSave, RefusalsWriteNothing) {
  core::Bytes present = basicRam(0x2601, 0x7FFF);
  putWord(present, 0x2601, 0x2609);  // a program typed in before
  // The end in these messages is one past the last byte: $0E01 plus ten bytes is 0x0E0B. The
  // wrapping case is 31 bytes long, and 0xFFF0 + 31 must be reported as 0x1000F, not wrapped to
  // 0x000F.
  struct Case {
    const char* what;
    core::Bytes ram;
    std::string program;
    std::string message;
  } cases[] = {
      {"program present", present, "10 X=1\n", "Program already in RAM. Please type NEW before ~load"},
      {"over MEMSIZ", basicRam(0x0E01, 0x0E05), "10 X=1\n",
       "Error: program too large (ends at 0x0E0B, MEMSIZ is 0x0E05)"},
      // Ten bytes whose last would be $FF00, with MEMSIZ unknown.
      {"into the I/O page", basicRam(0xFEF7, 0), "10 X=1\n", "Error: program too large for memory (ends at 0xFF01)"},
      {"past $FFFF", basicRam(0xFFF0, 0), "10 PRINT \"WRAPS AROUND THE TOP\"\n",
       "Error: program too large for memory (ends at 0x1000F)"},
      {"BASIC not running", basicRam(0, 0x7FFF), "10 X=1\n",
       "Error: TXTTAB is 0; BASIC does not appear to be running"},
      {"not a program", basicRam(0x2601, 0x7FFF), "HELLO\n",
       "Load error: parse ASCII BASIC error: line 1 has no line number: \"HELLO\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BoardLink board(c.ram);
    auto err = ExecuteLoadCommand(file("p.bas", c.program));
    ASSERT_TRUE(err);
    // Only the start is compared, so a message may carry further detail after it.
    EXPECT_EQ(err.Message().substr(0, c.message.size()), c.message);
    EXPECT_EQ(board.Ram(), c.ram);
  }
  // The last byte may be $FEFF.
  BoardLink board(basicRam(0xFEF6, 0));
  // Ten bytes from $FEF6 end at $FF00 exclusive, one address lower than the refused case.
  EXPECT_FALSE(ExecuteLoadCommand(file("p.bas", "10 X=1\n")));
}

TEST_F(LoadSave, TheNameAsGivenWinsOverTheOneWithBas) {
  BoardLink board(basicRam(0x2601, 0x7FFF));
  std::string game = (dir_.path() / "game").string();
  file("game.bas", "10 X=1\n");
  ASSERT_FALSE(ExecuteLoadCommand(game));
  // The link and line number take four bytes, so the first byte of the line's text is at TXTTAB +
  // 4.
  EXPECT_EQ(board.Ram()[0x2605], 0x58);  // X

  BoardLink again(basicRam(0x2601, 0x7FFF));
  file("game", "10 Y=1\n");
  ASSERT_FALSE(ExecuteLoadCommand(game));
  EXPECT_EQ(again.Ram()[0x2605], 0x59);  // Y

  // When neither name exists, the error names the path as typed, without the added suffix.
  EXPECT_EQ(ExecuteLoadCommand(game + "x").Message(), "File error: stat " + game + "x: no such file or directory");
}

TEST_F(LoadSave, UsageAndMissingLinkOrMirror) {
  EXPECT_EQ(ExecuteLoadCommand("  ").Message(), "Usage: ~load <filename.bas>");
  EXPECT_EQ(ExecuteSaveCommand(" \"\" ").Message(), "Usage: ~save <filename.bas|filename.txt>");
  std::string f = file("p.bas", "10 X=1\n");
  // No BoardLink exists yet, while the mirror does, so this isolates the missing link; the last
  // check below reverses that.
  EXPECT_EQ(ExecuteLoadCommand(f).Message(), "Error: not connected to Pico");
  EXPECT_EQ(ExecuteSaveCommand("x.bas").Message(), "Error: not connected to Pico");
  BoardLink board(basicRam(0x2601, 0x7FFF));
  the_ram.store(nullptr);
  EXPECT_EQ(ExecuteLoadCommand(f).Message(), "Error: the_ram is nil");
}

TEST_F(LoadSave, SaveWritesTheImageOrAListing) {
  const std::string tok = std::string(CORDEL_FIXTURES_DIR) + "/basic/demo.tok";
  BoardLink board(basicRam(0x2601, 0x7FFF));
  ASSERT_FALSE(ExecuteLoadCommand(tok));

  // Neither directory exists yet, so save has to create both.
  fs::path bas = dir_.path() / "sub" / "dir" / "x.bas";
  ASSERT_FALSE(ExecuteSaveCommand(bas.string()));
  EXPECT_EQ(ReadFile(bas), ReadFile(tok));
  EXPECT_EQ(fs::status(bas).permissions() & fs::perms::all, fs::perms(0644));

  // The upper-case suffix must still select a listing, and the quotes around the path must be
  // stripped.
  fs::path txt = dir_.path() / "X.TXT";
  ASSERT_FALSE(ExecuteSaveCommand("\"" + txt.string() + "\""));
  std::string listing = ReadFile(txt);
  EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), "10 CLS:PRINT \"HELLO, WORLD\"\n");
  // The listing reads back as the same program.
  auto lines = ParseAsciiBasic(listing);
  ASSERT_TRUE(lines.ok()) << lines.error().Message();
  // Skips the three bytes that precede the program in a tokenized file. Line links are absolute
  // addresses, so the recompile has to use the same base, 0x2601, to match.
  std::string image = ReadFile(tok).substr(3);
  EXPECT_EQ(CompileBasicProgram(*lines, 0x2601).Bytes, core::Bytes(image.begin(), image.end()));

  // X.TXT is a regular file by now, so it cannot serve as a parent directory.
  EXPECT_EQ(ExecuteSaveCommand((dir_.path() / "X.TXT" / "y.bas").string()).Message(),
            "File write error: open " + (dir_.path() / "X.TXT" / "y.bas").string() + ": not a directory");
}

TEST_F(LoadSave, SaveOntoAFifoNeedsItsReader) {
  const std::string tok = std::string(CORDEL_FIXTURES_DIR) + "/basic/demo.tok";
  BoardLink board(basicRam(0x2601, 0x7FFF));
  ASSERT_FALSE(ExecuteLoadCommand(tok));
  const std::string fifo = (dir_.path() / "fifo.bas").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  // Nobody reading: refused at once rather than waiting in the open.
  EXPECT_EQ(ExecuteSaveCommand(fifo).Message(), "File write error: open " + fifo + ": no such device or address");

  // With a reader the image goes through whole (it fits the pipe's buffer).
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  ASSERT_FALSE(ExecuteSaveCommand(fifo));
  std::string got;
  char buf[512];
  // The read returns 0 once save has closed its end and the pipe is drained, which ends the loop.
  for (ssize_t n; (n = read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(rd);
  EXPECT_EQ(got, ReadFile(tok));
}

TEST_F(LoadSave, SaveFindsNoProgram) {
  core::Bytes afterNew = basicRam(0x2601, 0x7FFF);
  core::Bytes zeroLink = basicRam(0x2601, 0x7FFF);
  // Here the variable pointer suggests a program up to $2700, but the link at TXTTAB is still
  // zero, so save must not trust the pointer alone.
  putWord(zeroLink, 0x1B, 0x2700);
  for (const core::Bytes& ram : {afterNew, zeroLink}) {
    BoardLink board(ram);
    EXPECT_EQ(ExecuteSaveCommand((dir_.path() / "x.bas").string()).Message(), "No program in RAM to save");
  }
  // The refusal has to come before the target is created.
  EXPECT_FALSE(fs::exists(dir_.path() / "x.bas"));
}

}  // namespace
