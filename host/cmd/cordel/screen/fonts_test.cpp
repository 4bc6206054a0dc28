/*
 * Checks the two font tables, the VDG one against a text drawing of its glyphs and both against a
 * few known glyphs. It also checks that bits outside the glyph area are clear, since the renderers
 * shift and mask these bytes directly.
 */
#include "screen/fonts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path Fixture() { return std::filesystem::path(CORDEL_FIXTURES_DIR) / "fonts/mc6847.txt"; }

// Every glyph of the character-ROM drawing, as the table must hold it.
TEST(Fonts, VdgFontIsTheChipsCharacterRom) {
  std::ifstream in(Fixture());
  ASSERT_TRUE(in) << Fixture();
  std::string line;
  int code = -1, row = 0, glyphs = 0;
  while (std::getline(in, line)) {
    if (line.rfind("code ", 0) == 0) {
      // The glyph number is the two characters after the word code.
      code = std::stoi(line.substr(5, 2));
      row = 0;
      ++glyphs;
      continue;
    }
    // Skips anything before the first heading and any line that is not exactly five # or .
    // characters, such as blank lines.
    if (code < 0 || line.size() != 5 || line.find_first_not_of("#.") != std::string::npos) continue;
    uint8_t want = 0;
    // The first character becomes bit 5 and the fifth bit 1, so #...# is 0x22.
    for (int i = 0; i < 5; ++i) want |= (line[i] == '#') << (5 - i);
    ASSERT_LT(row, kVdgGlyphRows) << code;
    EXPECT_EQ(VdgFont[code * kVdgGlyphRows + row], want) << "code " << code << " row " << row;
    ++row;
  }
  EXPECT_EQ(glyphs, 64);
}

TEST(Fonts, KnownGlyphs) {
  auto vdg = [](int code) { return std::vector<uint8_t>(&VdgFont[code * 7], &VdgFont[code * 7 + 7]); };
  EXPECT_EQ(vdg(1), (std::vector<uint8_t>{0x08, 0x14, 0x22, 0x22, 0x3E, 0x22, 0x22}));
  EXPECT_EQ(vdg(0), (std::vector<uint8_t>{0x1C, 0x22, 0x02, 0x1A, 0x2A, 0x2A, 0x1C}));
  EXPECT_EQ(vdg(48), (std::vector<uint8_t>{0x18, 0x24, 0x24, 0x24, 0x24, 0x24, 0x18}));
  for (uint8_t b : VdgFont) EXPECT_EQ(b & 0xC1, 0) << "a VDG glyph uses bits 5-1 only";

  auto f5 = [](char c) { return std::vector<uint8_t>(&Font5x7[(c - 0x20) * 5], &Font5x7[(c - 0x20) * 5 + 5]); };
  // Bytes are columns here: 0x7E leaves the top row empty and lights the six below, and 0x11
  // lights the top row and the fifth.
  EXPECT_EQ(f5('A'), (std::vector<uint8_t>{0x7E, 0x11, 0x11, 0x11, 0x7E}));
  EXPECT_EQ(f5('0'), (std::vector<uint8_t>{0x3E, 0x51, 0x49, 0x45, 0x3E}));
  EXPECT_EQ(f5('a'), (std::vector<uint8_t>{0x20, 0x54, 0x54, 0x54, 0x78}));
  EXPECT_EQ(f5(' '), (std::vector<uint8_t>{0, 0, 0, 0, 0}));
  for (uint8_t b : Font5x7) EXPECT_EQ(b & 0x80, 0) << "a 5x7 glyph is 7 rows high";
}

}  // namespace
