// The two character sets the screens are drawn with.
#pragma once

#include <array>
#include <cstdint>

// The VDG's internal character generator, in the chip's code order: 7 rows
// per glyph from the top; bit 7 is the cell's leftmost pixel and the glyph
// uses bits 5-1.
inline constexpr int kVdgGlyphRows = 7;
extern const std::array<uint8_t, 64 * kVdgGlyphRows> VdgFont;

// ASCII 0x20-0x7F for the GIME text modes: 5 column bytes per glyph, left to
// right, bit 0 the top row and bit 6 the bottom one.
inline constexpr int kFont5x7Columns = 5;
extern const std::array<uint8_t, 96 * kFont5x7Columns> Font5x7;
