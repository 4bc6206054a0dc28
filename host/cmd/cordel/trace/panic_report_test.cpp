/*
 * Drives the panic report's formatters and then the whole report against mirrors filled by hand.
 * The formatter tests gather what reaches the writer into one string and compare it with exact
 * text. The whole-report test builds a small NitrOS-9 process in low memory, captures stdout, and
 * inspects the image file left on disk. That test points the global faultImagePath at its own
 * directory, so the path must be set before each dump and moved away once the directory is
 * deleted.
 */
#include "trace/panic_report.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"

namespace {

std::string Collect(const std::function<void(const ReportWriter&)>& f) {
  std::string out;
  f([&](const std::string& s) { out += s; });
  return out;
}

// Stores the bytes at consecutive addresses from at, so 16-bit values must be listed high byte
// first, as the guest CPU reads them.
void PokeAll(Rammer& ram, uint32_t at, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) ram.Poke1(at++, b);
}

TEST(PanicReport, FormatCC) {
  EXPECT_EQ(formatCC(0xD0), "EFhInzvc");
  EXPECT_EQ(formatCC(0x00), "efhinzvc");
  EXPECT_EQ(formatCC(0xFF), "EFHINZVC");
}

TEST(PanicReport, HexLinesFoldZeroRunsAndMarkTheEnd) {
  Coco1Ram ram;
  PokeAll(ram, 0x00, {'A', 0x00, 0x7F});
  PokeAll(ram, 0x40, {0x01});
  std::string out = Collect([&](const ReportWriter& w) { dumpHexLines(w, ram.GetTrackRam(), 0, 0x60); });
  // Rows $0010 to $0030 are all zero and fold into one "*". Row $0050 is zero too but is printed,
  // because the last row shows where the dump ends.
  EXPECT_EQ(out,
            "  $0000: 41 00 7F 00 00 00 00 00  00 00 00 00 00 00 00 00  |A...............|\n"
            "  *\n"
            "  $0040: 01 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n"
            "  $0050: 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n");
  // Past the end of the array: blanks for the missing positions.
  std::string tail = Collect([&](const ReportWriter& w) { dumpHexLines(w, ram.GetTrackRam(), 0xFFF8, 0x10008); });
  // The start is rounded down to its row, $FFF8 to $FFF0, and no row appears for $10000, where
  // this mirror's array ends.
  EXPECT_EQ(tail, "  $FFF0: 00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n");
  EXPECT_EQ(Collect([&](const ReportWriter& w) { dumpHexLines(w, ram.GetTrackRam(), 0x10000, 0x10010); }), "");
}

TEST(PanicReport, DisassemblyMarksThePcAndStopsAtTheVectors) {
  Coco1Ram ram;
  PokeAll(ram, 0x2000, {0x86, 0x41, 0x01, 0x39});  // LDA #$41, an invalid byte, RTS
  std::string out = Collect([&](const ReportWriter& w) { dumpDisasm(w, ram, 0x2000, 3); });
  std::istringstream lines(out);
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  std::getline(lines, l3);
  // The prefix covers marker, address and opcode bytes, leaving the mnemonic unchecked. LDA takes
  // two bytes, so the next line is $2002; the unknown byte advances by one, to $2003.
  EXPECT_EQ(l1.substr(0, 26), "  => $2000:  86 41        ");
  EXPECT_EQ(l2, "     $2002:  01             <unknown>");
  EXPECT_EQ(l3.substr(0, 26), "     $2003:  39           ");
  std::string near = Collect([&](const ReportWriter& w) { dumpDisasm(w, ram, 0xFFEE, 8); });
  EXPECT_EQ(std::count(near.begin(), near.end(), '\n'), 1);  // $FFEE: NEG $00 takes two bytes; then $FFF0 stops
}

TEST(PanicReport, WholeReportWithAProcess) {
  // The process id in the name keeps test processes running at the same time out of each other's
  // image file.
  auto dir = std::filesystem::temp_directory_path() / ("cordel-fault-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  faultImagePath = (dir / "fault.img").string();
  auto ram = std::make_shared<Coco1Ram>();
  PokeAll(*ram, 0x4B, {0x10, 0x00});          // D.Proc = $1000
  PokeAll(*ram, 0x1000, {3, 1});               // PID 3, PPID 1
  PokeAll(*ram, 0x1004, {0x20, 0x00});         // P$SP = $2000
  PokeAll(*ram, 0x1012, {0x30, 0x00});         // P$PModul = $3000
  // The name offset $000D at bytes 4 and 5 is relative to the module, so the name lies at $3000 +
  // $000D = $300D. Its last letter carries the high bit, which ends the string.
  PokeAll(*ram, 0x3000, {0x87, 0xCD, 0x00, 0x20, 0x00, 0x0D});
  PokeAll(*ram, 0x300D, {'S', 'h', 'e', 'l', 'l' | 0x80});
  // Stacked registers in order: CC $D0, A $12, B $34, DP $00, then two bytes each for X, Y, U and
  // PC. The PC at offset 10 leads the disassembly to the RTS poked at $4000.
  PokeAll(*ram, 0x2000, {0xD0, 0x12, 0x34, 0x00, 0, 0, 0, 0, 0, 0, 0x40, 0x00});  // PC $4000
  PokeAll(*ram, 0x4000, {0x39});
  testing::internal::CaptureStdout();
  Dump6309PanicState(ram);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Core memory dump written to " + faultImagePath + " (65536 bytes)\n\n"), std::string::npos);
  EXPECT_NE(out.find("  Module:   $3000 \"Shell\" (State: $00)\n"), std::string::npos);
  EXPECT_NE(out.find("  X:  $0000    Y:  $0000    D: $1234 (A=$12 B=$34)\n"), std::string::npos);
  EXPECT_NE(out.find("  DP: $00      CC: $D0 [EFhInzvc]\n"), std::string::npos);
  EXPECT_NE(out.find("  => $4000:  39           RTS"), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(faultImagePath), 65536u);
  struct stat st;
  ASSERT_EQ(stat(faultImagePath.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A link planted at the image's path is replaced, not followed.
  std::filesystem::remove(faultImagePath);
  auto victim = dir / "victim";
  std::ofstream(victim) << "keep";
  std::filesystem::create_symlink(victim, faultImagePath);
  testing::internal::CaptureStdout();
  // This mirror is untouched, so its process pointer is zero and the report takes the branch
  // without a process.
  Dump6309PanicState(std::make_shared<Coco3Ram>());  // a 128K mirror still writes 64K
  out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("(No active NitrOS-9 process descriptor)"), std::string::npos);
  // Still the four bytes of "keep": the dump did not write through the link.
  EXPECT_EQ(std::filesystem::file_size(victim), 4u);
  EXPECT_FALSE(std::filesystem::is_symlink(faultImagePath));
  EXPECT_EQ(std::filesystem::file_size(faultImagePath), 65536u);
  std::filesystem::remove_all(dir);
  faultImagePath = "/tmp/fault.img";

  testing::internal::CaptureStdout();
  Dump6309PanicState(nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Error: ram is nil, cannot dump CPU state.\n"),
            std::string::npos);
}

}  // namespace
