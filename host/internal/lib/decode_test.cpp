/*
 * Checks a 6809 instruction decoder that turns a run of bytes into assembly text, a length, a
 * cycle count and a string with one letter per bus cycle. Tables of expected results go through
 * one helper that decodes each entry twice, while other tests cover rejected input, a sweep over
 * opcodes and second bytes, and the opcode tables themselves. The last part reads an assembler
 * listing in two steps: the reader gathers instructions and symbols, then a formatter rebuilds
 * from each operand the text the decoder should print. The whole listing must be read before any
 * operand is formatted, since an operand may name a label defined further down.
 */
#include "lib/decode.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace lib {
namespace {

using Bytes = std::vector<uint8_t>;

// Each byte takes two digits and a space, which with the terminator fills the four-byte buffer
// exactly. Empty input gives an empty string.
std::string Hex(const Bytes& b) {
  std::string s;
  char buf[4];
  for (uint8_t x : b) {
    std::snprintf(buf, sizeof buf, "%02X ", x);
    s += buf;
  }
  return s;
}

// One expected decode. Text, length, cycles and codes are written out separately, so an entry must
// be changed in all the places an edit affects: one more cycle means both a higher count and one
// more letter.
struct Want {
  Bytes in;
  std::string text;
  int length;
  int cycles;
  // One letter per cycle: o for an opcode or prefix byte, p for a further instruction byte, r and
  // w for data reads and writes, - for the remaining cycles.
  std::string codes;
};

// Decodes the entry once from exactly its own bytes and once with six more behind them. The exact
// copy catches a decoder that wants more input than it needs, the longer one catches a result that
// depends on what follows.
void ExpectDecodes(const Want& w) {
  // Callers pass more bytes than the instruction has; the tail must not matter.
  for (const Bytes& mem : {w.in, [&] {
                             Bytes b = w.in;
                             b.insert(b.end(), {0x10, 0x11, 0xFF, 0x00, 0x12, 0x34});
                             return b;
                           }()}) {
    // The table loops share this helper, so the failing line alone would not tell which entry or
    // which of the two inputs was at fault.
    SCOPED_TRACE(Hex(mem));
    Decoded d = Decode(mem);
    EXPECT_TRUE(d.ok);
    EXPECT_EQ(d.disasm.view(), w.text);
    EXPECT_EQ(d.numBytes, w.length);
    EXPECT_EQ(d.numCycles, w.cycles);
    EXPECT_EQ(d.cycleCodes.view(), w.codes);
  }
}

// The count must not be negative, because the cast to size_t would turn it into a huge length.
std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

// Branches print the signed displacement, not a target: 20 FE gives -2. PULS with mask FF reads
// four one-byte and four two-byte registers, so 12 reads plus the four cycles before and the one
// after make 17.
TEST(Decode, WorkedExamples) {
  const Want cases[] = {
      {{0x86, 0x41}, "LDA #$41", 2, 2, "op"},
      {{0xCC, 0x12, 0x34}, "LDD #$1234", 3, 3, "opp"},
      {{0x96, 0x80}, "LDA <$80", 2, 4, "op-r"},
      {{0xB7, 0xFF, 0x90}, "STA >$FF90", 3, 5, "opp-w"},
      {{0x3A}, "ABX", 1, 3, "o--"},
      {{0x10, 0x20, 0x00, 0x10}, "LBRA 16", 4, 6, "oopp--"},
      {{0x20, 0xFE}, "BRA -2", 2, 3, "op-"},
      {{0x16, 0xFF, 0xFD}, "LBRA -3", 3, 5, "opp--"},
      {{0x1F, 0x12}, "TFR X,Y", 2, 6, "op----"},
      {{0x1E, 0x67}, "EXG INV,INV", 2, 8, "op------"},
      {{0x34, 0x00}, "PSHS ", 2, 5, "op---"},
      {{0x35, 0xFF}, "PULS CC,A,B,DP,X,Y,U,PC", 2, 17, "op--" + Repeat('r', 12) + "-"},
      {{0x36, 0x40}, "PSHU S", 2, 7, "op--ww-"},
      {{0x34, 0x40}, "PSHS U", 2, 7, "op--ww-"},
      {{0x34, 0x12}, "PSHS A,X", 2, 8, "op--www-"},
      {{0xA6, 0x1F}, "LDA -1,X", 2, 5, "op--r"},
      {{0xA6, 0x0F}, "LDA 15,X", 2, 5, "op--r"},
      {{0xA6, 0x84}, "LDA ,X", 2, 4, "op-r"},
      {{0xA6, 0x94}, "LDA [,X]", 2, 7, "oprr--r"},
      {{0x30, 0x8D, 0x01, 0x00}, "LEAX 256,PCR", 4, 9, "oppp-----"},
  };
  for (const Want& w : cases) ExpectDecodes(w);
}

// One instruction of each row group, including the counts this decoder gives
// where the published ones differ (SYNC, RTI, CWAI, LBRN, 16-bit arithmetic).
TEST(Decode, CyclesAndPatternsByGroup) {
  // A full register set is 12 bytes: CC, A, B and DP at one each, X, Y, U and PC at two each. SWI
  // is then 1 + 1 + 12 + 5 = 19 cycles, and the prefix fetch of SWI2 and SWI3 makes it 20.
  const std::string w12 = Repeat('w', 12);
  const Want cases[] = {
      {{0x12}, "NOP", 1, 2, "o-"},
      {{0x13}, "SYNC", 1, 2, "o-"},
      {{0x1D}, "SEX", 1, 2, "o-"},
      {{0x5F}, "CLRB", 1, 2, "o-"},
      {{0x3D}, "MUL", 1, 11, "o" + Repeat('-', 10)},
      {{0x39}, "RTS", 1, 5, "o-rr-"},
      {{0x3B}, "RTI", 1, 15, "o-" + Repeat('r', 12) + "-"},
      {{0x3F}, "SWI", 1, 19, "o-" + w12 + "-----"},
      {{0x10, 0x3F}, "SWI2", 2, 20, "oo-" + w12 + "-----"},
      {{0x11, 0x3F}, "SWI3", 2, 20, "oo-" + w12 + "-----"},
      {{0x3C, 0xEF}, "CWAI #$EF", 2, 20, "op-" + w12 + "-----"},
      {{0x1A, 0x50}, "ORCC #$50", 2, 3, "op-"},
      {{0x1C, 0xAF}, "ANDCC #$AF", 2, 3, "op-"},
      {{0xC8, 0x07}, "EORB #$07", 2, 2, "op"},
      {{0x83, 0x12, 0x34}, "SUBD #$1234", 3, 3, "opp"},
      {{0x10, 0x83, 0xAB, 0xCD}, "CMPD #$ABCD", 4, 4, "oopp"},
      {{0x11, 0x8C, 0x00, 0x01}, "CMPS #$0001", 4, 4, "oopp"},
      {{0x10, 0xCE, 0x44, 0x44}, "LDS #$4444", 4, 4, "oopp"},
      {{0x2F, 0x80}, "BLE -128", 2, 3, "op-"},
      {{0x8D, 0x7F}, "BSR 127", 2, 7, "op--ww-"},
      {{0x17, 0x80, 0x00}, "LBSR -32768", 3, 9, "opp--ww--"},
      {{0x10, 0x21, 0x7F, 0xFF}, "LBRN 32767", 4, 6, "oopp--"},
      {{0x10, 0x2F, 0xFF, 0xFF}, "LBLE -1", 4, 6, "oopp--"},
      {{0x32, 0xE1}, "LEAS ,S++", 2, 7, "op-----"},
      {{0x00, 0x20}, "NEG <$20", 2, 6, "op-r-w"},
      {{0x63, 0x84}, "COM ,X", 2, 6, "op-r-w"},
      {{0x7F, 0x34, 0x56}, "CLR >$3456", 3, 7, "opp-r-w"},
      {{0x0D, 0x20}, "TST <$20", 2, 6, "op-r--"},
      {{0x6D, 0x84}, "TST ,X", 2, 6, "op-r--"},
      {{0x7D, 0x34, 0x56}, "TST >$3456", 3, 7, "opp-r--"},
      {{0x0E, 0x20}, "JMP <$20", 2, 3, "op-"},
      {{0x6E, 0xA5}, "JMP B,Y", 2, 4, "op--"},
      {{0x7E, 0x34, 0x56}, "JMP >$3456", 3, 4, "opp-"},
      {{0x9D, 0x20}, "JSR <$20", 2, 7, "op--ww-"},
      {{0xAD, 0xF1}, "JSR [,S++]", 2, 13, "op---rr---ww-"},
      {{0xBD, 0x34, 0x56}, "JSR >$3456", 3, 8, "opp--ww-"},
      {{0xD9, 0x20}, "ADCB <$20", 2, 4, "op-r"},
      {{0xF9, 0x34, 0x56}, "ADCB >$3456", 3, 5, "opp-r"},
      {{0xD7, 0x20}, "STB <$20", 2, 4, "op-w"},
      {{0xA7, 0x84}, "STA ,X", 2, 4, "op-w"},
      {{0x93, 0x20}, "SUBD <$20", 2, 5, "op-rr"},
      {{0xF3, 0x34, 0x56}, "ADDD >$3456", 3, 6, "opp-rr"},
      {{0xAC, 0x84}, "CMPX ,X", 2, 5, "op-rr"},
      {{0xDD, 0x20}, "STD <$20", 2, 5, "op-ww"},
      {{0xFF, 0x34, 0x56}, "STU >$3456", 3, 6, "opp-ww"},
      {{0x10, 0x93, 0x20}, "CMPD <$20", 3, 6, "oop-rr"},
      {{0x10, 0xA3, 0x84}, "CMPD ,X", 3, 6, "oop-rr"},
      {{0x10, 0xAC, 0x88, 0x05}, "CMPY 5,X", 4, 7, "oopp-rr"},
      {{0x11, 0xB3, 0x34, 0x56}, "CMPU >$3456", 4, 7, "oopp-rr"},
      {{0x10, 0x9F, 0x20}, "STY <$20", 3, 6, "oop-ww"},
      {{0x10, 0xEF, 0x9F, 0xFF, 0xFE}, "STS [>$FFFE]", 5, 11, "ooppprr--ww"},
  };
  for (const Want& w : cases) ExpectDecodes(w);
}

// For EXG and TFR the high nibble is the source and the low one the destination, so 89 reads A,B.
// Nibbles without a register print INV and still decode successfully. For pushes and pulls the
// byte is a bit mask: 64 on PSHU selects B, Y and S, five bytes, hence 2 + 2 + 5 + 1 = 10 cycles.
// An empty mask leaves the mnemonic with a trailing space.
TEST(Decode, RegisterOperands) {
  const Want cases[] = {
      {{0x1E, 0x89}, "EXG A,B", 2, 8, "op------"},
      {{0x1F, 0x03}, "TFR D,U", 2, 6, "op----"},
      {{0x1E, 0x45}, "EXG S,PC", 2, 8, "op------"},
      {{0x1F, 0xAB}, "TFR CC,DP", 2, 6, "op----"},
      {{0x1F, 0x18}, "TFR X,A", 2, 6, "op----"},  // mixed sizes printed as they come
      {{0x1F, 0xCE}, "TFR INV,INV", 2, 6, "op----"},
      {{0x1F, 0xF0}, "TFR INV,D", 2, 6, "op----"},
      {{0x35, 0x12}, "PULS A,X", 2, 8, "op--rrr-"},
      {{0x36, 0x64}, "PSHU B,Y,S", 2, 10, "op--wwwww-"},
      {{0x37, 0x81}, "PULU CC,PC", 2, 8, "op--rrr-"},
      {{0x37, 0x00}, "PULU ", 2, 5, "op---"},
      {{0x34, 0xFF}, "PSHS CC,A,B,DP,X,Y,U,PC", 2, 17, "op--" + Repeat('w', 12) + "-"},
  };
  for (const Want& w : cases) ExpectDecodes(w);
}

// Every postbyte form on LDA (base "op-r", 4 cycles).
TEST(Decode, IndexedPostbytes) {
  // With the top bit clear, the postbyte holds a register in bits 5-6 and a signed five-bit
  // offset: 30 is Y with -16. With it set, the low nibble picks the form and bit 4 makes it
  // indirect. Extra cycles go in right after the fetches: 9F adds pprr- to op-r, giving oppprr--r
  // and 4 + 5 = 9 cycles. An explicit zero offset (40) prints as 0,U and costs a cycle more than
  // the form without offset.
  const Want cases[] = {
      {{0xA6, 0x10}, "LDA -16,X", 2, 5, "op--r"},
      {{0xA6, 0x30}, "LDA -16,Y", 2, 5, "op--r"},
      {{0xA6, 0x40}, "LDA 0,U", 2, 5, "op--r"},
      {{0xA6, 0x6F}, "LDA 15,S", 2, 5, "op--r"},
      {{0xA6, 0x80}, "LDA ,X+", 2, 6, "op---r"},
      {{0xA6, 0xA1}, "LDA ,Y++", 2, 7, "op----r"},
      {{0xA6, 0xC2}, "LDA ,-U", 2, 6, "op---r"},
      {{0xA6, 0xE3}, "LDA ,--S", 2, 7, "op----r"},
      {{0xA6, 0xA4}, "LDA ,Y", 2, 4, "op-r"},
      {{0xA6, 0x85}, "LDA B,X", 2, 5, "op--r"},
      {{0xA6, 0xC6}, "LDA A,U", 2, 5, "op--r"},
      {{0xA6, 0x88, 0x80}, "LDA -128,X", 3, 5, "opp-r"},
      {{0xA6, 0xE8, 0x7F}, "LDA 127,S", 3, 5, "opp-r"},
      {{0xA6, 0x89, 0x80, 0x00}, "LDA -32768,X", 4, 8, "oppp---r"},
      {{0xA6, 0xAB}, "LDA D,Y", 2, 8, "op-----r"},
      {{0xA6, 0x8C, 0xFF}, "LDA -1,PCR", 3, 5, "opp-r"},
      {{0xA6, 0xEC, 0x10}, "LDA 16,PCR", 3, 5, "opp-r"},  // register field ignored
      {{0xA6, 0x8D, 0x7F, 0xFF}, "LDA 32767,PCR", 4, 9, "oppp----r"},
      {{0xA6, 0x8F, 0x12, 0x34}, "LDA >$1234", 4, 6, "oppp-r"},
      {{0xA6, 0x91}, "LDA [,X++]", 2, 10, "op---rr--r"},
      {{0xA6, 0xF3}, "LDA [,--S]", 2, 10, "op---rr--r"},
      {{0xA6, 0xB4}, "LDA [,Y]", 2, 7, "oprr--r"},
      {{0xA6, 0x95}, "LDA [B,X]", 2, 8, "op-rr--r"},
      {{0xA6, 0xD6}, "LDA [A,U]", 2, 8, "op-rr--r"},
      {{0xA6, 0x98, 0x05}, "LDA [5,X]", 3, 8, "opprr--r"},
      {{0xA6, 0x99, 0x01, 0x00}, "LDA [256,X]", 4, 11, "oppp--rr--r"},
      {{0xA6, 0x9B}, "LDA [D,X]", 2, 11, "op----rr--r"},
      {{0xA6, 0x9C, 0xFB}, "LDA [-5,PCR]", 3, 8, "opprr--r"},
      {{0xA6, 0x9D, 0x01, 0x2C}, "LDA [300,PCR]", 4, 12, "oppp---rr--r"},
      {{0xA6, 0x9F, 0xFF, 0xFE}, "LDA [>$FFFE]", 4, 9, "oppprr--r"},
      {{0xA6, 0xFF, 0x00, 0x10}, "LDA [>$0010]", 4, 9, "oppprr--r"},
  };
  for (const Want& w : cases) ExpectDecodes(w);
}

TEST(Decode, Failures) {
  // Prefixes do not stack: 10 11 3F fails although 11 3F alone is SWI3. Input that ends too early
  // fails just as an undefined opcode does.
  const Bytes cases[] = {
      {},
      {0x10},
      {0x11},
      {0x10, 0x10},
      {0x11, 0x10, 0x3F},
      {0x10, 0x11, 0x3F},
      {0xA6, 0x90},              // [,X+]
      {0xA6, 0xB2},              // [,-Y]
      {0xA6, 0x87},              // nibbles 7, 10 and 14, plain and indirect
      {0xA6, 0x8A},
      {0xA6, 0x8E},
      {0xA6, 0x97},
      {0xA6, 0xFA},
      {0xA6, 0x9E},
      {0xA6, 0x88},              // offset, address or postbyte missing
      {0xA6, 0x89, 0x01},
      {0xA6, 0x8C},
      {0xA6, 0x9D, 0x01},
      {0xA6, 0x9F, 0xFF},
      {0xA6},
      {0x30},
      {0x10, 0xA3},
      {0x10, 0xAE, 0x89, 0x00},
      {0xB6, 0x12},              // extended, immediate, relative or register operand cut short
      {0x86},
      {0xCC, 0x12},
      {0x10, 0x8E, 0x12},
      {0x20},
      {0x16, 0xFF},
      {0x10, 0x26, 0x00},
      {0x1F},
      {0x34},
      {0x10, 0x86, 0x00, 0x00},  // 6309-only opcodes and gaps of the 6809 map
      {0x11, 0x86, 0x00},
      {0x10, 0x30, 0x12},
      {0x11, 0x3D, 0x01},
      {0x01, 0x20, 0x30},
      {0x02, 0x20, 0x30},
      {0x05, 0x20, 0x30},
      {0x0B, 0x20, 0x30},
      {0x14},
      {0x15},
      {0x18},
      {0x1B},
      {0x38, 0x00},
      {0x3E},
      {0x4E},
      {0x87, 0x00},
      {0xCD, 0x00, 0x00, 0x00, 0x00},
      {0x10, 0x3E},
      {0x11, 0x8E, 0x00, 0x00},
      {0x11, 0x20, 0x00, 0x00},
  };
  for (const Bytes& in : cases) {
    SCOPED_TRACE(Hex(in));
    Decoded d = Decode(in);
    EXPECT_FALSE(d.ok);
    // Failure is all or nothing: no partial text, length or cycle pattern may be left behind, even
    // when the opcode itself was recognised.
    EXPECT_TRUE(d.disasm.empty());
    EXPECT_EQ(d.numBytes, 0);
    EXPECT_EQ(d.numCycles, 0);
    EXPECT_TRUE(d.cycleCodes.empty());
  }
}

// Over every opcode of each page and every second operand byte: a decoded
// instruction decodes the same from exactly its own bytes and fails with one
// byte fewer; the pattern has one letter per cycle and starts with the fetches.
TEST(Decode, LengthIsExactForEveryEncoding) {
  const std::vector<Bytes> prefixes = {{}, {0x10}, {0x11}};
  for (const Bytes& prefix : prefixes) {
    for (int op = 0; op < 256; op++) {
      for (int next = 0; next < 256; next++) {
        Bytes mem = prefix;
        // The longest form needs an opcode, a postbyte and two more bytes after any prefix. The
        // filler supplies more than that, so no encoding is skipped below merely because the input
        // ran out.
        mem.insert(mem.end(), {static_cast<uint8_t>(op), static_cast<uint8_t>(next), 0x80, 0x01, 0x7F, 0x02});
        Decoded d = Decode(mem);
        // Rejected encodings are passed over, so this sweep alone would not notice a valid opcode
        // going missing. The table counts and the listing test cover that.
        if (!d.ok) continue;
        SCOPED_TRACE(Hex(mem));
        // These bounds are assertions because the length is used below to build a span and then to
        // take one byte off it. A zero length would wrap around in that subtraction.
        ASSERT_GE(d.numBytes, static_cast<int>(prefix.size()) + 1);
        ASSERT_LE(d.numBytes, static_cast<int>(prefix.size()) + 4);
        EXPECT_EQ(static_cast<int>(d.cycleCodes.size()), d.numCycles);
        EXPECT_EQ(d.cycleCodes.view().substr(0, prefix.size() + 1), Repeat('o', static_cast<int>(prefix.size()) + 1));
        EXPECT_EQ(d.cycleCodes.view().find_first_not_of("oprw-"), std::string_view::npos);
        std::span<const uint8_t> own(mem.data(), static_cast<size_t>(d.numBytes));
        Decoded exact = Decode(own);
        EXPECT_TRUE(exact.ok);
        EXPECT_EQ(exact.disasm.view(), d.disasm.view());
        EXPECT_EQ(exact.numCycles, d.numCycles);
        EXPECT_EQ(exact.cycleCodes.view(), d.cycleCodes.view());
        // For a one-byte instruction this passes an empty span, which must fail too.
        EXPECT_FALSE(Decode(own.first(own.size() - 1)).ok);
      }
    }
  }
}

TEST(Decode, InsertIndexedCodes) {
  struct Case {
    std::string base, extra;
    int page;
    std::string want;
  };
  // The extra codes go in after page + 1 letters, one for each opcode byte on that page and one
  // for the postbyte. On page 1, op-r with pp-- splits into op and -r and gives oppp---r; on pages
  // 2 and 3 the split comes after three letters.
  const Case cases[] = {
      {"op-r", "pp--", 1, "oppp---r"},
      {"oop-rr", "p", 2, "oopp-rr"},
      {"oop-ww", "", 3, "oop-ww"},
      {"o", "pp", 1, "opp"},    // shorter than the fetches: appended
      {"op", "-", 2, "op-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(insertIndexedCodes(c.base, c.extra, c.page).view(), c.want) << c.base << " + " << c.extra;
  }
}

TEST(Tables, ValidEntriesAndMnemonics) {
  const struct {
    const OpTable* table;
    int valid;
  } pages[] = {{&opcodesPage1, 221}, {&opcodesPage2, 39}, {&opcodesPage3, 9}};
  // A set, because one mnemonic fills several table entries, one per addressing mode. The counts
  // per page catch a lost or added entry that leaves the set of names unchanged.
  std::set<std::string> names;
  for (const auto& p : pages) {
    int valid = 0;
    for (const OpInfo& e : *p.table) {
      if (!e.Valid) {
        EXPECT_TRUE(e.Name.empty());
        continue;
      }
      valid++;
      names.insert(std::string(e.Name));
    }
    EXPECT_EQ(valid, p.valid);
  }
  const std::string all =
      "NEG COM LSR ROR ASR ASL ROL DEC INC TST JMP CLR NOP SYNC LBRA LBSR DAA ORCC ANDCC SEX EXG TFR BRA BRN "
      "BHI BLS BCC BCS BNE BEQ BVC BVS BPL BMI BGE BLT BGT BLE LEAX LEAY LEAS LEAU PSHS PULS PSHU PULU RTS ABX "
      "RTI CWAI MUL SWI NEGA COMA LSRA RORA ASRA ASLA ROLA DECA INCA TSTA CLRA NEGB COMB LSRB RORB ASRB ASLB "
      "ROLB DECB INCB TSTB CLRB SUBA CMPA SBCA SUBD ANDA BITA LDA STA EORA ADCA ORA ADDA CMPX BSR LDX STX JSR "
      "SUBB CMPB SBCB ADDD ANDB BITB LDB STB EORB ADCB ORB ADDB LDD STD LDU STU LBRN LBHI LBLS LBCC LBCS LBNE "
      "LBEQ LBVC LBVS LBPL LBMI LBGE LBLT LBGT LBLE SWI2 CMPD CMPY LDY STY LDS STS SWI3 CMPU CMPS";
  std::set<std::string> want;
  std::istringstream in(all);
  for (std::string w; in >> w;) want.insert(w);
  EXPECT_EQ(names, want);
}

// ---- The assembler listing of every instruction in each addressing mode ----

struct Listed {
  int line = 0;
  unsigned addr = 0;
  Bytes bytes;
  std::string mnemonic, operand;
};

std::string Lower(std::string s) {
  // The cast keeps the argument in the range tolower accepts, since a plain char may be negative.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Reads the listing's instructions and its symbols (labels and equates).
void ReadListing(const std::string& path, std::vector<Listed>* out, std::map<std::string, long>* syms) {
  std::ifstream f(path);
  // A fatal assertion needs a function returning void, hence the output pointers. It leaves only
  // this function, so the caller has to check for itself that something was read.
  ASSERT_TRUE(f) << path;
  std::string l;
  for (int n = 1; std::getline(f, l); n++) {
    size_t at = l.find("):");
    // Source text starts 16 characters after the marker. Lines without the marker, or too short to
    // hold any source, are dropped here, which also keeps the indexing below in range.
    if (at == std::string::npos || l.size() <= at + 16) continue;
    if (l[at + 16] == '*') continue;             // comment line
    std::istringstream src(l.substr(at + 16));  // source text after the line number
    std::string label, mnemonic, operand;
    // Only a label starts in the first source column. On an indented line the first word is
    // already the mnemonic.
    if (l[at + 16] != ' ') src >> label;
    src >> mnemonic >> operand;
    // Symbols are recorded before the checks for a mnemonic and object code, so a label standing
    // alone on its line still counts. An equate stores its operand, read as hex after one leading
    // character, while other labels store the line's address.
    if (!label.empty()) {
      if (Lower(mnemonic) == "equ") {
        (*syms)[label] = std::stol(operand.substr(1), nullptr, 16);
        continue;
      }
      (*syms)[label] = std::stol(l.substr(0, 4), nullptr, 16);
    }
    if (mnemonic.empty()) continue;
    // The address fills the first four columns and the object code runs from column 5 to the next
    // space. Lines that produced no bytes are skipped.
    std::string hex = l.substr(5, l.find(' ', 5) - 5);
    if (hex.empty() || l[0] == ' ') continue;
    Listed e;
    e.line = n;
    e.addr = static_cast<unsigned>(std::stoul(l.substr(0, 4), nullptr, 16));
    // Two digits make one byte: 108E1234 becomes 10 8E 12 34.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) e.bytes.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    e.mnemonic = mnemonic;
    e.operand = operand;
    out->push_back(e);
  }
}

// What the decoder prints for the assembler's operand: numbers and symbols
// resolved, branch and PC-relative targets turned into displacements.
class Expect {
 public:
  Expect(const std::map<std::string, long>& syms, const Listed& e) : syms_(syms), e_(e) {}

  std::string Text() const {
    std::string m = Upper(e_.mnemonic);
    const std::string& op = e_.operand;
    if (op.empty()) return m;
    // Address of the next instruction, from which displacements are counted. A two-byte branch at
    // $1000 back to itself has its end at $1002 and so prints -2.
    const long end = static_cast<long>(e_.addr + e_.bytes.size());
    // Counts the page prefix as one byte, so that an immediate's width follows from the length: 10
    // 83 AB CD leaves 4 - 1 - 1 = 2 bytes, printed as four digits.
    const int prefix = e_.bytes[0] == 0x10 || e_.bytes[0] == 0x11;
    switch (op[0]) {
      case '#':
        return m + " #$" + HexDigits(Value(op.substr(1)), 2 * (static_cast<int>(e_.bytes.size()) - prefix - 1));
      case '<':
        return m + " <$" + HexDigits(Value(op.substr(1)), 2);
      case '>':
        return m + " >$" + HexDigits(Value(op.substr(1)), 4);
      case '[':
        return m + " [" + Indexed(op.substr(1, op.size() - 2), end) + "]";
      default:
        break;
    }
    // With the marked forms handled above, an operand without a comma is taken as a branch target.
    // Register lists in the listing therefore need at least two registers.
    if (op.find(',') == std::string::npos) return m + " " + std::to_string(Value(op) - end);  // branch
    // Registers are copied in the order the listing gives them. The push and pull mask carries no
    // order, so the listing has to follow the decoder's: CC, A, B, DP, X, Y, then the other stack
    // pointer and PC.
    if (m == "TFR" || m == "EXG" || m.starts_with("PSH") || m.starts_with("PUL")) return m + " " + Upper(op);
    return m + " " + Indexed(op, end);
  }

 private:
  // Accepts $ hex, signed decimal or a symbol, whose case must match its definition. An unknown
  // symbol records a failure and yields 0, so the run goes on to the remaining instructions.
  long Value(const std::string& s) const {
    if (s.starts_with("$")) return std::stol(s.substr(1), nullptr, 16);
    if (std::isdigit(static_cast<unsigned char>(s[0])) || s[0] == '-') return std::stol(s);
    auto it = syms_.find(s);
    EXPECT_NE(it, syms_.end()) << "symbol " << s;
    return it == syms_.end() ? 0 : it->second;
  }

  // The width is a minimum: 5 at four digits gives 0005, but a wider value is not cut down.
  static std::string HexDigits(long v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*lX", digits, v);
    return buf;
  }

  std::string Indexed(const std::string& s, long end) const {
    size_t comma = s.find(',');
    // Reached for an address in brackets, the extended indirect form.
    if (comma == std::string::npos) return ">$" + HexDigits(Value(s), 4);
    std::string left = s.substr(0, comma), reg = Upper(s.substr(comma + 1));
    // The listing names the target, the decoder prints the distance: target $1104 with the next
    // instruction at $1004 becomes 256,PCR.
    if (reg == "PCR") return std::to_string(Value(left) - end) + ",PCR";
    // Accumulator offsets are recognised in lower case only and before any symbol lookup, so a
    // symbol named a, b or d could not serve as an offset.
    if (left.empty() || left == "a" || left == "b" || left == "d") return Upper(left) + "," + reg;
    return std::to_string(Value(left)) + "," + reg;
  }

  // Both members are references, so the map and the entry must outlive the object. The test uses
  // it as a temporary within one expression.
  const std::map<std::string, long>& syms_;
  const Listed& e_;
};

TEST(Decode, EveryListedInstruction) {
  std::vector<Listed> listed;
  std::map<std::string, long> syms;
  ReadListing(std::string(CORDEL_FIXTURES_DIR) + "/asm/allops.list", &listed, &syms);
  // Stops here if the file could not be opened, since the loop below would otherwise pass without
  // checking anything.
  ASSERT_FALSE(listed.empty());

  std::set<std::pair<int, int>> seen;  // (page, opcode)
  for (const Listed& e : listed) {
    SCOPED_TRACE("listing line " + std::to_string(e.line) + ": " + e.mnemonic + " " + e.operand);
    Decoded d = Decode(e.bytes);
    // Fatal, because a successful decode also ensures that a prefixed entry has the second byte
    // read below.
    ASSERT_TRUE(d.ok) << Hex(e.bytes);
    EXPECT_EQ(d.disasm.view(), Expect(syms, e).Text());
    EXPECT_EQ(d.numBytes, static_cast<int>(e.bytes.size()));
    const bool prefixed = e.bytes[0] == 0x10 || e.bytes[0] == 0x11;
    // Subtracting 0E maps prefix 10 to page 2 and prefix 11 to page 3; without a prefix the first
    // byte is the opcode on page 1.
    seen.insert({prefixed ? e.bytes[0] - 0x0E : 1, prefixed ? e.bytes[1] : e.bytes[0]});
  }

  // The tables hold the listed instruction set and nothing more, save the
  // long form of LBRA on page 2.
  std::set<std::pair<int, int>> valid;
  const OpTable* pages[] = {&opcodesPage1, &opcodesPage2, &opcodesPage3};
  for (int p = 0; p < 3; p++) {
    for (int op = 0; op < 256; op++) {
      if ((*pages[p])[op].Valid) valid.insert({p + 1, op});
    }
  }
  seen.insert({2, 0x20});
  // Equality works both ways: a table entry that no listed line exercises fails here as well, so
  // adding an opcode means extending the listing.
  EXPECT_EQ(valid, seen);
}

}  // namespace
}  // namespace lib
