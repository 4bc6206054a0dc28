/*
 * Checks the exact text that cycle records turn into, by feeding hand-made records to a
 * TraceFormatter and comparing whole lines. Output goes to a LabOut with a negative descriptor,
 * which keeps the text in memory. The first tests settle which records are printed: by bitmask, by
 * interrupt tracing and by watchpoint. The later ones settle what follows the cycle number: flag
 * letters, module offset, listing line or vector name, and finally what the OS-9 tracer adds.
 */
#include "quorlbench/formatter.h"

#include <gtest/gtest.h>

namespace {

// The low four bits of kind are the cycle kind, the high four are flags: 0x23 prints as an "r"
// line (kind 3) with the flag letter "s" (0x20).
struct Rec {
  uint8_t kind;
  uint16_t addr;
  uint8_t data;
};

// Each call has a buffer of its own, so the result holds the text of this one record and is empty
// when nothing was selected.
std::string format(TraceFormatter& f, Rec r, uint64_t cycle = 7) {
  LabOut out(-1);
  f.Out = &out;
  f.FormatCycle(r.kind, r.addr, r.data, cycle);
  // The buffer dies with this call, so the formatter must not keep its address.
  f.Out = nullptr;
  return out.Text();
}

// Kinds 0x0A and 0x0F are printed as "?" even with a bitmask of 0. An idle cycle shows dashes,
// since its address and data are not printed.
TEST(FormatCycle, BitmaskSelectsKinds) {
  struct Case {
    int bitmask;
    Rec rec;
    const char* line;  // "" when nothing is printed
  } cases[] = {
      {QB_TRACE_IDLE, {0x00, 0x1234, 0x56}, "- ---- -- #7; \n"},
      {QB_TRACE_X, {0x00, 0x1234, 0x56}, ""},
      {QB_TRACE_X, {0x01, 0x1234, 0x56}, "x 1234 56 #7; \n"},
      {QB_TRACE_R, {0x01, 0x1234, 0x56}, ""},
      {QB_TRACE_PLUS, {0x02, 0x1234, 0x56}, "+ 1234 56 #7; \n"},
      {QB_TRACE_R, {0x03, 0x1234, 0x56}, "r 1234 56 #7; \n"},
      {QB_TRACE_W, {0x03, 0x1234, 0x56}, ""},
      {QB_TRACE_W, {0x04, 0x1234, 0x56}, "w 1234 56 #7; \n"},
      {QB_TRACE_I, {0x05, 0x1234, 0x56}, "i IRQ     #7; \n"},
      {QB_TRACE_I, {0x06, 0x1234, 0x56}, "i FIRQ    #7; \n"},
      {QB_TRACE_I, {0x07, 0x1234, 0x56}, "i NMI     #7; \n"},
      {QB_TRACE_I, {0x08, 0x1234, 0x56}, "i RTI     #7; \n"},
      {QB_TRACE_I, {0x09, 0x1234, 0x56}, ""},
      {QB_TRACE_T, {0x09, 0x1234, 0x56}, "t SWI2    #7; \n"},
      {0, {0x0A, 0x1234, 0x56}, "? 1234 56 #7; \n"},
      {0, {0x0F, 0xABCD, 0xEF}, "? ABCD EF #7; \n"},
      {0x7F, {0x00, 0, 0}, "- ---- -- #7; \n"},
  };
  for (const auto& c : cases) {
    TraceFormatter f;
    f.TraceBitmask = c.bitmask;
    EXPECT_EQ(format(f, c.rec), c.line) << "bitmask " << c.bitmask << " kind " << int(c.rec.kind);
  }
}

// With interrupt tracing alone, reads of $FFFE and $FFFF are shown without a flag, while $FFF8
// needs flag 0x20. $FFEF lies one below the vectors and stays silent even with the flag. Among
// fetches, opcode 3B is shown and 3A is not.
TEST(FormatCycle, InterruptTracingShowsVectorReadsAndRtiFetches) {
  struct Case {
    Rec rec;
    const char* line;
  } cases[] = {
      {{0x03, 0xFFFE, 0x12}, "r FFFE 12 #7; reset vector (high)\n"},
      {{0x03, 0xFFFF, 0x34}, "r FFFF 34 #7; reset vector (low)\n"},
      {{0x03, 0xFFF8, 0x12}, ""},
      {{0x23, 0xFFF8, 0x12}, "r FFF8 12 #7;s IRQ vector (high)\n"},
      {{0x23, 0xFFF5, 0x12}, "r FFF5 12 #7;s SWI2 vector (low)\n"},
      {{0x23, 0xFFEF, 0x12}, ""},
      {{0x01, 0x4000, 0x3B}, "x 4000 3B #7; rti\n"},
      {{0x01, 0x4000, 0x3A}, ""},
  };
  for (const auto& c : cases) {
    TraceFormatter f;
    f.TraceBitmask = QB_TRACE_I;
    EXPECT_EQ(format(f, c.rec), c.line) << std::hex << c.rec.addr;
  }
}

// Flags 0x10, 0x20, 0x40 and 0x80 print as "a", "s", "_" and "y", in that order: 0x51 is kind 1
// with 0x40 and 0x10, hence "a_".
TEST(FormatCycle, FlagSuffix) {
  struct Case {
    uint8_t kind;
    const char* line;
  } cases[] = {
      {0x51, "x 1234 56 #7;a_\n"},
      {0xF1, "x 1234 56 #7;as_y\n"},
      {0x81, "x 1234 56 #7;y\n"},
  };
  for (const auto& c : cases) {
    TraceFormatter f;
    f.TraceBitmask = QB_TRACE_X;
    EXPECT_EQ(format(f, {c.kind, 0x1234, 0x56}), c.line);
  }
  TraceFormatter f;
  f.TraceBitmask = QB_TRACE_I;
  // Flag letters stand right after the semicolon, and one space parts them from the comment.
  EXPECT_EQ(format(f, {0x31, 0x4000, 0x3B}), "x 4000 3B #7;as rti\n");
}

// The bitmask stays 0, so a printed line can come only from the watchpoint. Type 0 selects kinds 0
// to 4 but not the interrupt kinds 5 to 9, and the unknown type 'q' selects nothing.
TEST(FormatCycle, WatchTypesSelectKindsAtTheirAddress) {
  struct Case {
    std::vector<uint8_t> types;
    std::string printedKinds;  // of 0..9, at the watched address
  } cases[] = {
      {{'r'}, "123"},
      {{'w'}, "4"},
      {{'x'}, "1"},
      {{0}, "01234"},
      {{'x', 'w'}, "14"},
      {{'q'}, ""},
  };
  for (const auto& c : cases) {
    TraceFormatter f;
    f.WatchedAddrs[0x2000] = c.types;
    std::string printed;
    // Stops at 9 because kind 0x0A prints whatever the bitmask, which would break the check at the
    // unwatched address.
    for (uint8_t k = 0; k <= 9; ++k) {
      if (!format(f, {k, 0x2000, 0}).empty()) printed += static_cast<char>('0' + k);
      EXPECT_EQ(format(f, {k, 0x2001, 0}), "") << "unwatched address, kind " << int(k);
    }
    EXPECT_EQ(printed, c.printedKinds);
  }
}

// The module covers 0x34 bytes: at base 0x2000 the last address inside is 0x2033.
QbScannedModule helloAt(uint16_t base) {
  QbScannedModule m;
  m.Name = "Hello";
  m.FullName = "hello.0034b46f09";
  m.BaseAddr = base;
  m.Size = 0x34;
  return m;
}

// A fetch names the module and the offset in it, then the listing line: 0x2013 - 0x2000 gives
// +0013. A read shows the listing line without the module.
TEST(FormatCycle, FetchAndReadComments) {
  TraceFormatter f;
  f.TraceBitmask = QB_TRACE_X | QB_TRACE_R;
  f.Modules = {helloAt(0x2000)};
  ListingSource abs;
  abs.Src[0x0E00] = "  lda     #1";
  abs.Src[0x2013] = "";  // an empty line gives way to the next listing
  abs.Src[0xFFFE] = "  fdb     start";
  ListingSource rel;
  rel.Src[0x2013] = "entry   leax    msg,pcr";
  // The order matters: abs is asked first, and its empty text at 0x2013 must not hide the line in
  // rel.
  f.Listings = {abs, rel};
  EXPECT_EQ(format(f, {0x01, 0x2013, 0x30}), "x 2013 30 #7; \"hello.0034b46f09\"+0013 entry   leax    msg,pcr\n");
  EXPECT_EQ(format(f, {0x01, 0x2020, 0x5F}), "x 2020 5F #7; \"hello.0034b46f09\"+0020\n");
  EXPECT_EQ(format(f, {0x01, 0x2034, 0x3B}), "x 2034 3B #7; rti\n");  // one past the module
  EXPECT_EQ(format(f, {0x01, 0x0E00, 0x86}), "x 0E00 86 #7;   lda     #1\n");
  EXPECT_EQ(format(f, {0x03, 0xFFFE, 0x20}), "r FFFE 20 #7;   fdb     start\n");
  EXPECT_EQ(format(f, {0x03, 0x2013, 0x30}), "r 2013 30 #7; entry   leax    msg,pcr\n");
  EXPECT_EQ(format(f, {0x03, 0x0100, 0x00}), "r 0100 00 #7; \n");
}

// Both the listing (0x1F00-0x20FF) and the scanned module (0x2000-0x2033) hold 0x2010. The listing
// wins, so the offset is 0x2010 - 0x1F00 = 0110, and its full name is printed in lower case.
TEST(FormatCycle, AModuleListingComesBeforeTheScannedModules) {
  TraceFormatter f;
  f.TraceBitmask = QB_TRACE_X;
  f.Modules = {helloAt(0x2000)};
  ListingSource l;
  l.IsOs9Module = true;
  l.FullName = "OUTER.0100aabbcc";
  l.BaseAddr = 0x1F00;
  l.ModSize = 0x200;
  f.Listings = {l};
  EXPECT_EQ(format(f, {0x01, 0x2010, 0}), "x 2010 00 #7; \"outer.0100aabbcc\"+0110\n");
  // A module reaching $FFFF ends at a 16-bit sum of 0 and holds nothing.
  f.Listings.clear();
  QbScannedModule top = helloAt(0xFF00);
  top.Size = 0x100;
  f.Modules = {top};
  EXPECT_EQ(format(f, {0x01, 0xFF10, 0}), "x FF10 00 #7; \n");
}

// The bitmask is 0, so the text comes from the tracer alone. After the fetch of 3B it takes CC
// from 0x0200 and the return address from the next two reads, 0x12 and 0x34. A clear E means a
// short frame, hence FIRQ, and the line bears cycle 1, that of the fetch.
TEST(FormatCycle, HandsEveryRecordToTheTracerFirst) {
  LabOut out(-1);
  std::vector<uint8_t> ram(65536, 0);
  TraceFormatter f;
  f.Out = &out;
  f.Os9 = std::make_unique<Os9Tracer>(&out, ram);
  f.FormatCycle(0x01, 0x1000, 0x3B, 1);  // RTI, not printed without QB_TRACE_I
  f.FormatCycle(0x03, 0x1001, 0x00, 2);
  f.FormatCycle(0x03, 0x0200, 0x00, 3);  // CC, E clear
  f.FormatCycle(0x03, 0x0201, 0x12, 4);
  f.FormatCycle(0x03, 0x0202, 0x34, 5);
  EXPECT_EQ(out.Text(), "i RTI      #1 returning from FIRQ to $1234\n");
}

}  // namespace
