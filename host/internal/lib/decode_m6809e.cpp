/*
 * Decodes one instruction by looking its opcode up in one of three 256-entry tables that the
 * compiler builds from short row descriptions. Decode picks the table from the first byte, writes
 * the operand text by the entry's addressing mode, and adds what a postbyte brings in bytes,
 * cycles and pattern letters. Table entries take their base cycle count from the length of their
 * pattern, so code that lengthens a pattern must raise the count by as much. Failures return a
 * fresh default result, so a half-filled one does not reach the caller.
 */
#include "lib/decode.h"

namespace lib {
namespace {

// name and codes are kept as views, so their characters must outlive the tables; string literals
// do. For example, "op-r" gives 4 base cycles.
constexpr OpInfo Op(std::string_view name, AddrMode mode, int bytes, std::string_view codes) {
  // One letter per cycle, so the pattern gives the count.
  return OpInfo{name, mode, bytes, static_cast<int>(codes.size()), codes, true};
}

// The patterns of the memory-operand rows. The indexed row carries the direct
// row's pattern; its letters are inserted when an instruction is decoded.
struct MemCodes {
  std::string_view immediate;  // empty: no immediate form
  std::string_view direct;
  std::string_view extended;
};

constexpr MemCodes kRead8{"op", "op-r", "opp-r"};
constexpr MemCodes kStore8{"", "op-w", "opp-w"};
constexpr MemCodes kRead16{"opp", "op-rr", "opp-rr"};
constexpr MemCodes kStore16{"", "op-ww", "opp-ww"};
// The two writes push the return address. With no immediate form, SetMem leaves 0x8D free for BSR.
constexpr MemCodes kJsr{"", "op--ww-", "opp--ww-"};
constexpr MemCodes kRead16Wide{"oopp", "oop-rr", "oopp-rr"};
constexpr MemCodes kStore16Wide{"", "oop-ww", "oopp-ww"};

// Sets the immediate, direct, indexed and extended rows of one instruction.
// col is the immediate row's opcode (0x8n or 0xCn); prefix is 1 on pages 2 and 3.
constexpr void SetMem(OpTable& t, int col, std::string_view name, const MemCodes& c, int prefix) {
  if (!c.immediate.empty()) {
    // The opcode fetches, then one "p" per immediate byte.
    const int data = static_cast<int>(c.immediate.size()) - 1 - prefix;
    // The width is read off the pattern, so an immediate pattern must not hold idle cycles. "oopp"
    // with prefix 1 gives 4 - 1 - 1 = 2 data bytes, hence Immediate16 and a length of 4; "op" with
    // prefix 0 gives 1 data byte and a length of 2.
    t[col] = Op(name, data == 2 ? Immediate16 : Immediate8, 1 + prefix + data, c.immediate);
  }
  t[col + 0x10] = Op(name, Direct, prefix + 2, c.direct);
  // The base length counts the postbyte but not the offset bytes after it; Decode adds those once
  // it has read the postbyte.
  t[col + 0x20] = Op(name, Indexed, prefix + 2, c.direct);
  t[col + 0x30] = Op(name, Extended, prefix + 3, c.extended);
}

constexpr OpTable MakePage1() {
  OpTable t{};

  // Read-modify-write column: direct 0x0n, indexed 0x6n, extended 0x7n.
  constexpr std::string_view rmw[16] = {"NEG", "", "", "COM", "LSR", "", "ROR", "ASR",
                                        "ASL", "ROL", "DEC", "", "INC", "TST", "JMP", "CLR"};
  for (int n = 0; n < 16; n++) {
    // Op marks its entry valid whatever the name, so the gaps must be skipped to stay undecodable.
    if (rmw[n].empty()) continue;
    std::string_view d = "op-r-w", e = "opp-r-w";
    if (rmw[n] == "TST") d = "op-r--", e = "opp-r--";  // reads, no write back
    if (rmw[n] == "JMP") d = "op-", e = "opp-";
    t[n] = Op(rmw[n], Direct, 2, d);
    t[0x60 + n] = Op(rmw[n], Indexed, 2, d);
    t[0x70 + n] = Op(rmw[n], Extended, 3, e);
  }

  constexpr std::string_view accA[16] = {"NEGA", "", "", "COMA", "LSRA", "", "RORA", "ASRA",
                                         "ASLA", "ROLA", "DECA", "", "INCA", "TSTA", "", "CLRA"};
  constexpr std::string_view accB[16] = {"NEGB", "", "", "COMB", "LSRB", "", "RORB", "ASRB",
                                         "ASLB", "ROLB", "DECB", "", "INCB", "TSTB", "", "CLRB"};
  for (int n = 0; n < 16; n++) {
    if (!accA[n].empty()) t[0x40 + n] = Op(accA[n], Inherent, 1, "o-");
    if (!accB[n].empty()) t[0x50 + n] = Op(accB[n], Inherent, 1, "o-");
  }

  t[0x12] = Op("NOP", Inherent, 1, "o-");
  t[0x13] = Op("SYNC", Inherent, 1, "o-");
  // These two long branches have page 1 opcodes, so they are 3 bytes long, while the long branches
  // in MakePage2 need a prefix and take 4.
  t[0x16] = Op("LBRA", Relative16, 3, "opp--");
  t[0x17] = Op("LBSR", Relative16, 3, "opp--ww--");
  t[0x19] = Op("DAA", Inherent, 1, "o-");
  t[0x1A] = Op("ORCC", Immediate8, 2, "op-");
  t[0x1C] = Op("ANDCC", Immediate8, 2, "op-");
  t[0x1D] = Op("SEX", Inherent, 1, "o-");
  t[0x1E] = Op("EXG", ExchangeTransfer, 2, "op------");
  t[0x1F] = Op("TFR", ExchangeTransfer, 2, "op----");

  constexpr std::string_view branches[16] = {"BRA", "BRN", "BHI", "BLS", "BCC", "BCS", "BNE", "BEQ",
                                             "BVC", "BVS", "BPL", "BMI", "BGE", "BLT", "BGT", "BLE"};
  for (int n = 0; n < 16; n++) t[0x20 + n] = Op(branches[n], Relative8, 2, "op-");

  // LEA works out an address and does not access it, so the pattern has no r or w.
  t[0x30] = Op("LEAX", Indexed, 2, "op--");
  t[0x31] = Op("LEAY", Indexed, 2, "op--");
  t[0x32] = Op("LEAS", Indexed, 2, "op--");
  t[0x33] = Op("LEAU", Indexed, 2, "op--");
  // This is the cost with no registers selected. Decode puts the register transfers in front of
  // the last idle cycle, so the pattern must keep ending in "-".
  t[0x34] = Op("PSHS", PushPull, 2, "op---");
  t[0x35] = Op("PULS", PushPull, 2, "op---");
  t[0x36] = Op("PSHU", PushPull, 2, "op---");
  t[0x37] = Op("PULU", PushPull, 2, "op---");
  t[0x39] = Op("RTS", Inherent, 1, "o-rr-");
  t[0x3A] = Op("ABX", Inherent, 1, "o--");
  // The 12 reads restore the full register set: CC, A, B and DP at one byte each, X, Y, U and PC
  // at two. The processor pulls only CC and PC when the stacked E flag is clear, which cannot be
  // known from the instruction bytes.
  t[0x3B] = Op("RTI", Inherent, 1, "o-rrrrrrrrrrrr-");
  t[0x3C] = Op("CWAI", Immediate8, 2, "op-wwwwwwwwwwww-----");
  t[0x3D] = Op("MUL", Inherent, 1, "o----------");
  t[0x3F] = Op("SWI", Inherent, 1, "o-wwwwwwwwwwww-----");

  // Register-memory columns: A side from 0x80, B side from 0xC0.
  constexpr std::string_view sideA[16] = {"SUBA", "CMPA", "SBCA", "SUBD", "ANDA", "BITA", "LDA", "STA",
                                          "EORA", "ADCA", "ORA",  "ADDA", "CMPX", "JSR",  "LDX", "STX"};
  constexpr std::string_view sideB[16] = {"SUBB", "CMPB", "SBCB", "ADDD", "ANDB", "BITB", "LDB", "STB",
                                          "EORB", "ADCB", "ORB",  "ADDB", "LDD",  "STD",  "LDU", "STU"};
  for (int n = 0; n < 16; n++) {
    const MemCodes* c = &kRead8;
    switch (n) {
      case 0x3: case 0xC: case 0xE: c = &kRead16; break;
      case 0x7: c = &kStore8; break;
      case 0xF: c = &kStore16; break;
      default: break;
    }
    // Row 0xD is the one where the two sides differ in kind: JSR on the A side, a 16-bit store on
    // the B side.
    SetMem(t, 0x80 + n, sideA[n], n == 0xD ? kJsr : *c, 0);
    SetMem(t, 0xC0 + n, sideB[n], n == 0xD ? kStore16 : *c, 0);
  }
  t[0x8D] = Op("BSR", Relative8, 2, "op--ww-");  // where JSR would have its immediate row
  return t;
}

constexpr OpTable MakePage2() {
  OpTable t{};
  constexpr std::string_view branches[16] = {"LBRA", "LBRN", "LBHI", "LBLS", "LBCC", "LBCS", "LBNE", "LBEQ",
                                             "LBVC", "LBVS", "LBPL", "LBMI", "LBGE", "LBLT", "LBGT", "LBLE"};
  for (int n = 0; n < 16; n++) t[0x20 + n] = Op(branches[n], Relative16, 4, "oopp--");
  t[0x3F] = Op("SWI2", Inherent, 2, "oo-wwwwwwwwwwww-----");
  SetMem(t, 0x83, "CMPD", kRead16Wide, 1);
  SetMem(t, 0x8C, "CMPY", kRead16Wide, 1);
  SetMem(t, 0x8E, "LDY", kRead16Wide, 1);
  SetMem(t, 0x8F, "STY", kStore16Wide, 1);
  SetMem(t, 0xCE, "LDS", kRead16Wide, 1);
  SetMem(t, 0xCF, "STS", kStore16Wide, 1);
  return t;
}

constexpr OpTable MakePage3() {
  OpTable t{};
  t[0x3F] = Op("SWI3", Inherent, 2, "oo-wwwwwwwwwwww-----");
  SetMem(t, 0x83, "CMPU", kRead16Wide, 1);
  SetMem(t, 0x8C, "CMPS", kRead16Wide, 1);
  return t;
}

template <size_t N>
void AppendHex(FixedText<N>& t, unsigned v, int digits) {
  // Leading zeros are kept and higher bits dropped: 0x0A with 2 digits uses shifts 4 and 0 and
  // gives "0A".
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) t.append(kHex[(v >> shift) & 0xF]);
}

template <size_t N>
void AppendInt(FixedText<N>& t, int v) {
  char digits[12];
  int n = 0;
  // Negating as unsigned avoids the overflow that -v would have for the lowest int.
  unsigned u = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
  // The body runs at least once so that zero prints as "0". Digits come out lowest first and are
  // appended in reverse below.
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) t.append('-');
  while (n > 0) t.append(digits[--n]);
}

// Operands are stored high byte first, so 0x12 0x34 gives 0x1234. The caller must already have
// checked that i + 1 is inside mem, since the span's index operator need not check.
unsigned Word(std::span<const uint8_t> mem, size_t i) { return (unsigned{mem[i]} << 8) | mem[i + 1]; }

// The lead text, then the one or two operand bytes at mem[i] in hex.
template <size_t N>
void AppendHexOperand(FixedText<N>& t, std::string_view lead, std::span<const uint8_t> mem, size_t i, int bytes) {
  t.append(lead);
  // bytes must be 1 or 2; any other value would read a word.
  AppendHex(t, bytes == 1 ? mem[i] : Word(mem, i), 2 * bytes);
}

}  // namespace

// constinit makes the build fail if a table would need run-time initialisation, so static
// constructors elsewhere can already use it.
constinit const OpTable opcodesPage1 = MakePage1();
constinit const OpTable opcodesPage2 = MakePage2();
constinit const OpTable opcodesPage3 = MakePage3();

// Only the low four bits count, which also keeps the index inside the array.
std::string_view getRegName(uint8_t code) {
  static constexpr std::string_view kNames[16] = {"D", "X", "Y",  "U",  "S",   "PC",  "INV", "INV",
                                                  "A", "B", "CC", "DP", "INV", "INV", "INV", "INV"};
  return kNames[code & 0xF];
}

CycleCodes insertIndexedCodes(std::string_view base, std::string_view extra, int page) {
  size_t at = page == 1 ? 2 : 3;
  CycleCodes out;
  if (base.size() < at) {
    out.append(base);
    out.append(extra);
    return out;
  }
  // The extra cycles come after the postbyte and before the data access. LDA 5,X has base "op-r"
  // and extra "-", which gives "op--r", 5 cycles.
  out.append(base.substr(0, at));
  out.append(extra);
  out.append(base.substr(at));
  return out;
}

IndexedOperand decodeIndexed(uint8_t pb, std::span<const uint8_t> mem, size_t offset) {
  static constexpr std::string_view kRegs[4] = {"X", "Y", "U", "S"};
  const std::string_view reg = kRegs[(pb >> 5) & 3];
  IndexedOperand o;
  // Whether the n bytes after the postbyte are in mem.
  auto have = [&](size_t n) { return offset < mem.size() && mem.size() - offset - 1 >= n; };

  // With bit 7 clear the postbyte itself holds a signed 5-bit offset, -16 to 15, and there is no
  // indirect form. 0x3E selects Y and has low bits 30, so the text is "-2,Y".
  if ((pb & 0x80) == 0) {
    int off = pb & 0x1F;
    if (off & 0x10) off -= 32;
    AppendInt(o.text, off);
    o.text.append(',');
    o.text.append(reg);
    o.extraBytes = 0;
    o.extraCycles = 1;
    o.extraCodes.append('-');
    return o;
  }

  const bool indirect = (pb & 0x10) != 0;
  // Built apart from o.text, because the brackets of an indirect operand can only be put round it
  // once it is complete.
  FixedText<16> text;
  int bytes = 0;
  int cycles = 0;
  std::string_view codes;
  switch (pb & 0x0F) {
    case 0x0:
    case 0x2:
      if (indirect) return o;  // no indirect step of one
      text.append((pb & 0x0F) == 0 ? "," : ",-");
      text.append(reg);
      if ((pb & 0x0F) == 0) text.append('+');
      cycles = 2, codes = "--";
      break;
    case 0x1:
      text.append(',');
      text.append(reg);
      text.append("++");
      cycles = 3, codes = "---";
      break;
    case 0x3:
      text.append(",--");
      text.append(reg);
      cycles = 3, codes = "---";
      break;
    case 0x4:
      text.append(',');
      text.append(reg);
      break;
    case 0x5:
    case 0x6:
    case 0xB:
      text.append((pb & 0x0F) == 0x5 ? "B," : (pb & 0x0F) == 0x6 ? "A," : "D,");
      text.append(reg);
      if ((pb & 0x0F) == 0xB) {
        cycles = 4, codes = "----";
      } else {
        cycles = 1, codes = "-";
      }
      break;
    case 0x8:
    case 0xC:
      // o still has extraBytes -1 here, so returning it tells the caller that decoding failed.
      if (!have(1)) return o;
      AppendInt(text, static_cast<int8_t>(mem[offset + 1]));
      text.append(',');
      // PCR forms ignore the register bits. The number shown is the signed displacement, not the
      // target address.
      text.append((pb & 0x0F) == 0x8 ? reg : std::string_view("PCR"));
      bytes = 1, cycles = 1, codes = "p";
      break;
    case 0x9:
    case 0xD:
      if (!have(2)) return o;
      AppendInt(text, static_cast<int16_t>(Word(mem, offset + 1)));
      text.append(',');
      if ((pb & 0x0F) == 0x9) {
        text.append(reg);
        bytes = 2, cycles = 4, codes = "pp--";
      } else {
        text.append("PCR");
        bytes = 2, cycles = 5, codes = "pp---";
      }
      break;
    case 0xF:
      if (!have(2)) return o;
      text.append(">$");
      AppendHex(text, Word(mem, offset + 1), 4);
      bytes = 2, cycles = 2, codes = "pp";
      break;
    default:  // 7, 10 and 14 are 6309 forms
      return o;
  }

  // Indirection reads a 16-bit pointer and then idles once, so the 3 added here must match the
  // "rr-" added below. Postbyte 0x98 with offset 5 gives "[5,X]", 1 extra byte, 4 extra cycles and
  // "prr-".
  if (indirect) {
    o.text.append('[');
    o.text.append(text);
    o.text.append(']');
    cycles += 3;
  } else {
    o.text = text;
  }
  o.extraBytes = bytes;
  o.extraCycles = cycles;
  o.extraCodes.append(codes);
  if (indirect) o.extraCodes.append("rr-");
  return o;
}

Decoded Decode(std::span<const uint8_t> mem) {
  if (mem.empty()) return {};
  const OpTable* table = &opcodesPage1;
  int page = 1;
  size_t at = 1;  // index of the first operand byte
  uint8_t op = mem[0];
  if (op == 0x10 || op == 0x11) {
    if (mem.size() < 2) return {};
    table = op == 0x10 ? &opcodesPage2 : &opcodesPage3;
    page = op == 0x10 ? 2 : 3;
    op = mem[1];
    at = 2;
  }
  // A second prefix byte is not skipped: 0x10 0x10 looks up entry 0x10 of page 2, which is empty,
  // so decoding fails.
  const OpInfo& info = (*table)[op];
  if (!info.Valid) return {};
  const size_t baseBytes = static_cast<size_t>(info.BaseBytes);
  // This check covers every operand read of the fixed-length modes below. The two postbyte modes
  // make the same check in their own cases.
  if (info.Mode != Indexed && info.Mode != PushPull && mem.size() < baseBytes) return {};

  Decoded d;
  d.disasm.append(info.Name);
  d.numBytes = info.BaseBytes;
  d.numCycles = info.BaseCycles;
  switch (info.Mode) {
    case Inherent:
      break;
    case Immediate8:
      AppendHexOperand(d.disasm, " #$", mem, at, 1);
      break;
    case Immediate16:
      AppendHexOperand(d.disasm, " #$", mem, at, 2);
      break;
    case Direct:
      AppendHexOperand(d.disasm, " <$", mem, at, 1);
      break;
    case Extended:
      AppendHexOperand(d.disasm, " >$", mem, at, 2);
      break;
    case Relative8:
      d.disasm.append(' ');
      // Decode is not given the instruction's address, so branches show their displacement from
      // the next instruction: 0x20 0xFE gives "BRA -2".
      AppendInt(d.disasm, static_cast<int8_t>(mem[at]));
      break;
    case Relative16:
      d.disasm.append(' ');
      AppendInt(d.disasm, static_cast<int16_t>(Word(mem, at)));
      break;
    case ExchangeTransfer:
      d.disasm.append(' ');
      // The high nibble is the source and the low one the destination. An unknown code shows as
      // INV but does not fail the decode.
      d.disasm.append(getRegName(mem[at] >> 4));
      d.disasm.append(',');
      d.disasm.append(getRegName(mem[at] & 0xF));
      break;
    case PushPull: {
      if (mem.size() < baseBytes) return {};
      const uint8_t pb = mem[at];
      // The fourth letter tells PSHU and PULU from PSHS and PULS; the second tells a pull (PUL)
      // from a push (PSH). Renaming these mnemonics in the table would break both tests.
      const bool userStack = info.Name[3] == 'U';
      const char dir = info.Name[1] == 'U' ? 'r' : 'w';
      static constexpr std::string_view kSystemRegs[8] = {"CC", "A", "B", "DP", "X", "Y", "U", "PC"};
      d.disasm.append(' ');
      // The closing idle cycle is held back and added again after the transfers. PSHS with
      // postbyte 0x16 selects A, B and X, 4 bytes, so the pattern is "op--wwww-" and the count 5 +
      // 4 = 9.
      std::string_view codes = info.BaseCodes.substr(0, info.BaseCodes.size() - 1);
      d.cycleCodes.append(codes);
      bool first = true;
      for (int bit = 0; bit < 8; bit++) {
        if ((pb & (1 << bit)) == 0) continue;
        if (!first) d.disasm.append(',');
        first = false;
        // A stack's own pointer cannot be pushed on it, so bit 6 means the other one: U for PSHS
        // and PULS, S for PSHU and PULU.
        d.disasm.append(bit == 6 && userStack ? std::string_view("S") : kSystemRegs[bit]);
        const int moved = bit >= 4 ? 2 : 1;
        d.numCycles += moved;
        for (int i = 0; i < moved; i++) d.cycleCodes.append(dir);
      }
      d.cycleCodes.append('-');
      break;
    }
    case Indexed: {
      if (mem.size() < baseBytes) return {};
      const IndexedOperand o = decodeIndexed(mem[at], mem, at);
      if (o.extraBytes < 0) return {};
      d.disasm.append(' ');
      d.disasm.append(o.text);
      d.numBytes += o.extraBytes;
      d.numCycles += o.extraCycles;
      d.cycleCodes = insertIndexedCodes(info.BaseCodes, o.extraCodes, page);
      break;
    }
  }
  // The two postbyte modes have already built their full pattern, and adding the base here would
  // count its cycles twice.
  if (info.Mode != PushPull && info.Mode != Indexed) d.cycleCodes.append(info.BaseCodes);
  if (mem.size() < static_cast<size_t>(d.numBytes)) return {};
  d.ok = true;
  return d;
}

}  // namespace lib
