/*
 * Formats bytes as text lines of offset, hex columns and characters, 16 bytes to a line.
 * FormatCanonicalHexDump slices the input and has AppendHexColumns fill the middle part.
 */
#include "web/hex_dump.h"

#include <algorithm>

#include "core/format.h"

void AppendHexColumns(std::string& out, std::span<const uint8_t> line) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Runs through all 16 positions even for a short line, so the character column stays aligned.
  for (size_t i = 0; i < 16; ++i) {
    if (i < line.size()) {
      out.push_back(kDigits[line[i] >> 4]);
      out.push_back(kDigits[line[i] & 15]);
      out.push_back(' ');
    } else {
      out.append(3, ' ');
    }
    if (i == 7) out.push_back(' ');
  }
}

std::string FormatCanonicalHexDump(std::span<const uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() / 16 + 1) * 78);
  for (size_t off = 0; off < bytes.size(); off += 16) {
    size_t n = std::min<size_t>(16, bytes.size() - off);
    out += core::Format("%08x  ", off);
    AppendHexColumns(out, bytes.subspan(off, n));
    out += " |";
    // Covers the n real bytes only, so a short line's closing bar moves left.
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[off + i];
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    out += "|\n";
  }
  return out;
}
