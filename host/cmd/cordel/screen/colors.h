// The guest's colours: the VDG's eight, and the GIME's 6-bit codes with its
// palette registers.
#pragma once

#include <array>
#include <cstdint>

class Rammer;

struct Rgb {
  uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  bool operator==(const Rgba&) const = default;
  Rgb rgb() const { return {r, g, b}; }
};

// Index = VDG colour number: green, yellow, blue, red, buff, cyan, magenta, orange.
inline constexpr std::array<Rgb, 8> VdgSemiGraphicsColors = {{
    {0x32, 0xC8, 0x32},
    {0xE6, 0xE6, 0x00},
    {0x00, 0x00, 0xFA},
    {0xE6, 0x00, 0x00},
    {0xC8, 0xC8, 0xC8},
    {0x32, 0x96, 0xFA},
    {0xC8, 0x32, 0xC8},
    {0xFA, 0x8C, 0x00},
}};
inline constexpr Rgb BlackRGB{0, 0, 0};

// A GIME colour code (0-63) as RGB; alpha is always 255.
Rgba coco3ColorToRGBA(uint8_t code);

// Used while all sixteen palette registers are 0.
extern const std::array<Rgba, 16> defaultCoco3Palette;

using Palette16 = std::array<Rgb, 16>;

// The palette registers of a CoCo 3 mirror as colours, for the VDG modes;
// use is set when they are not all equal. Any other mirror: empty, unused.
struct CompatPalette {
  Palette16 colors{};
  bool use = false;
};
CompatPalette coco3CompatPalette(Rammer* ram);

// The palette the GIME renderers draw with: the registers' colours, or the
// default palette when every register is 0.
Palette16 GimePalette(Rammer& ram);
