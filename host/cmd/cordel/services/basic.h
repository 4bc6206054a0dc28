// Color BASIC programs: the token tables, one line's tokenizer and
// detokenizer, the two program file kinds, and the in-memory line chain.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

// One program line: its number and its bytes after tokenizing, without the
// terminating 0.
struct BasicLine {
  uint16_t LineNum = 0;
  core::Bytes Tokens;

  bool operator==(const BasicLine&) const = default;
};

// A keyword and the bytes it becomes: one byte, or 0xFF and a second byte.
struct tokenRule {
  std::string keyword;
  core::Bytes bytes;
};

// The token tables; built once, then only read, from any task.
struct BasicTokenTables {
  std::map<std::string, uint8_t> primaryTokens;    // keyword -> 0x80..0xF8
  std::map<std::string, uint8_t> secondaryTokens;  // keyword -> second byte after 0xFF, 0x80..0xAC
  // Token byte -> keyword; an empty entry is an unknown code.
  std::array<std::string, 256> primaryLookup;
  std::array<std::string, 256> secondaryLookup;
  // Every keyword, longest first.
  std::vector<tokenRule> tokenRules;
};

const BasicTokenTables& BasicTokens();

// Tokenizes the text of one line, given without its line number.
core::Bytes TokenizeLine(std::string_view text);

// The listing text of one line's token bytes.
std::string DetokenizeLine(std::span<const uint8_t> tokens);

// An ASCII listing, its lines sorted by number.
core::Result<std::vector<BasicLine>> ParseAsciiBasic(std::string_view text);

// A tokenized program file or a program read from memory, lines in stored order.
core::Result<std::vector<BasicLine>> ParseTokenizedBasic(std::span<const uint8_t> data);

// A program laid out as BASIC keeps it in memory from TXTTAB on.
struct BasicImage {
  core::Bytes Bytes;
  // The address just past the final zero link: the value for VARTAB. Not
  // reduced to 16 bits, so that a caller sees a program that runs past $FFFF.
  uint64_t End = 0;
};

BasicImage CompileBasicProgram(const std::vector<BasicLine>& lines, uint16_t txttab);

struct LoadedBasic {
  core::Bytes Bytes;
  uint64_t End = 0;
  size_t Lines = 0;
};

// The largest program file read: far past any BASIC program for a 64K machine.
inline constexpr uint64_t kMaxBasicFileBytes = 1 << 20;

// Reads a program file of either kind, told apart by its content, and lays it
// out at TXTTAB.
core::Result<LoadedBasic> LoadBasicFile(const std::string& name, uint16_t txttab);
