/*
 * Compares whole dumps with literal text, covering empty input, short lines, a line break after 16
 * bytes and repeated lines.
 */
#include "web/hex_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Expected texts as `hexdump -C -v` prints them, its closing offset line left out.
TEST(FormatCanonicalHexDump, MatchesTheCanonicalLayout) {
  // One byte more than a line, so 0xFF lands alone at offset 00000010. The values around it sit at
  // the edges of the printable range and appear as dots.
  std::vector<uint8_t> seventeen = {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\n',
                                    0x00, 0x1F, 0x7F, 0x80, 0xFF};
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{'a', 'b', 'c'}, "00000000  61 62 63                                          |abc|\n"},
      {{0x20, 0x7E, 0x7F, 0x41, 0x42, 0x43, 0x44, 0x45},
       "00000000  20 7e 7f 41 42 43 44 45                           | ~.ABCDE|\n"},
      {seventeen,
       "00000000  68 65 6c 6c 6f 20 77 6f  72 6c 64 0a 00 1f 7f 80  |hello world.....|\n"
       "00000010  ff                                                |.|\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatCanonicalHexDump(c.in), c.want) << c.in.size() << " bytes";
}

TEST(FormatCanonicalHexDump, PrintsRepeatedLinesInFull) {
  std::vector<uint8_t> zeros(48, 0);
  std::string line = "  00 00 00 00 00 00 00 00  00 00 00 00 00 00 00 00  |................|\n";
  // 48 zero bytes must give three full lines that differ only in offset, with no "*" folding.
  EXPECT_EQ(FormatCanonicalHexDump(zeros), "00000000" + line + "00000010" + line + "00000020" + line);
}

}  // namespace
