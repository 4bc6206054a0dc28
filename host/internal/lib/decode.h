// The 6809 instruction decoder: one instruction's bytes in, its assembler
// text, length, cycle count and bus pattern out. It knows the MC6809 set only;
// 6309-only opcodes do not decode. The tables are built at compile time, so
// the decoder has no start-up step and is safe to call from any task.
//
// Bus-pattern letters, one per cycle: o opcode fetch (a page prefix counts as
// one), p fetch of a further instruction byte, r data read, w data write,
// - a cycle with no useful transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace lib {

// A short text held inside the result, so that decoding allocates nothing.
// Appends past the capacity are dropped; every capacity used here holds the
// longest text the decoder makes.
template <size_t N>
class FixedText {
 public:
  constexpr FixedText() = default;
  constexpr FixedText(std::string_view s) { append(s); }

  constexpr std::string_view view() const { return {buf_, len_}; }
  constexpr operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  constexpr size_t size() const { return len_; }
  constexpr bool empty() const { return len_ == 0; }
  constexpr void clear() { len_ = 0; }

  constexpr void append(char c) {
    if (len_ < N) buf_[len_++] = c;
  }
  constexpr void append(std::string_view s) {
    for (char c : s) append(c);
  }
  template <size_t M>
  constexpr void append(const FixedText<M>& t) {
    append(t.view());
  }

  friend constexpr bool operator==(const FixedText& a, std::string_view b) { return a.view() == b; }

 private:
  char buf_[N] = {};
  uint8_t len_ = 0;
  static_assert(N < 256);
};

enum AddrMode : int {
  Inherent = 0,
  Immediate8 = 1,
  Immediate16 = 2,
  Direct = 3,
  Extended = 4,
  Indexed = 5,
  Relative8 = 6,
  Relative16 = 7,
  PushPull = 8,
  ExchangeTransfer = 9,
};

// One opcode-table entry. The zero entry (Valid false) means no instruction.
struct OpInfo {
  std::string_view Name;      // upper-case mnemonic
  AddrMode Mode = Inherent;
  int BaseBytes = 0;          // including any page prefix, before indexed extra bytes
  int BaseCycles = 0;         // before indexed or push/pull additions
  std::string_view BaseCodes; // bus pattern before additions
  bool Valid = false;
};

using OpTable = std::array<OpInfo, 256>;

// Unprefixed opcodes, those after 0x10 and those after 0x11.
extern const OpTable opcodesPage1;
extern const OpTable opcodesPage2;
extern const OpTable opcodesPage3;

// Longest text: "PULS CC,A,B,DP,X,Y,U,PC"; longest pattern: SWI2's 20 cycles.
using DisasmText = FixedText<32>;
using CycleCodes = FixedText<24>;

struct Decoded {
  DisasmText disasm;
  int numBytes = 0;
  int numCycles = 0;
  CycleCodes cycleCodes;
  bool ok = false;
};

// Decodes the instruction at the start of mem, which may run past it. On any
// failure every field is zero or empty and ok is false.
Decoded Decode(std::span<const uint8_t> mem);

// The operand of an indexed postbyte. extraBytes -1: not decodable.
struct IndexedOperand {
  FixedText<16> text;
  int extraBytes = -1;
  int extraCycles = 0;
  FixedText<12> extraCodes;
};

// Decodes the postbyte pb found at index offset of mem; offset bytes follow it.
IndexedOperand decodeIndexed(uint8_t pb, std::span<const uint8_t> mem, size_t offset);

// The register named by a 4-bit TFR/EXG code, "INV" for codes the 6809 lacks.
std::string_view getRegName(uint8_t code);

// base with extra inserted after the opcode and postbyte fetches (2 letters on
// page 1, 3 on pages 2 and 3), or appended when base is shorter.
CycleCodes insertIndexedCodes(std::string_view base, std::string_view extra, int page);

}  // namespace lib
