/*
 * Turns GIME colour codes into RGB and reads the sixteen palette registers of a mirror into
 * palettes. Both palette functions fetch codes through the same masked register read and convert
 * them with the same function; they differ in when the result counts as usable.
 */
#include "screen/colors.h"

#include "mirror/coco3_ram.h"
#include "mirror/ram.h"

const std::array<Rgba, 16> defaultCoco3Palette = {{
    {50, 200, 50, 255},
    {220, 220, 50, 255},
    {50, 80, 220, 255},
    {220, 50, 50, 255},
    {240, 240, 240, 255},
    {50, 200, 200, 255},
    {200, 50, 200, 255},
    {240, 140, 40, 255},
    {0, 0, 0, 255},
    {50, 200, 50, 255},
    {0, 0, 0, 255},
    {240, 240, 240, 255},
    {0, 0, 0, 255},
    {50, 200, 50, 255},
    {0, 0, 0, 255},
    {240, 140, 40, 255},
}};

Rgba coco3ColorToRGBA(uint8_t code) {
  // The codes BASIC's palettes use, as a composite monitor shows them.
  switch (code) {
    case 0: return {0, 0, 0, 255};
    case 7: return {220, 50, 50, 255};
    case 9: case 45: return {200, 50, 200, 255};
    case 11: return {50, 80, 220, 255};
    case 18: return {50, 200, 50, 255};
    case 27: case 31: return {50, 200, 200, 255};
    case 36: case 54: return {220, 220, 50, 255};
    case 38: return {240, 140, 40, 255};
    case 63: return {240, 240, 240, 255};
    default: break;
  }
  // Each channel has a high and a low bit, giving levels 0, 85, 170 and 255. For $3E red and green
  // have both bits set, 255, and blue only its high one, 170.
  auto level = [code](int hi, int lo) { return static_cast<uint8_t>((((code >> hi) & 1) * 2 + ((code >> lo) & 1)) * 85); };
  return {level(5, 2), level(4, 1), level(3, 0), 255};
}

namespace {

uint8_t PaletteRegister(Rammer& ram, uint32_t i) { return ram.PPeek1(ram.IoPhys() + 0xB0 + i) & 0x3F; }

}  // namespace

CompatPalette coco3CompatPalette(Rammer* ram) {
  CompatPalette p;
  // A null pointer fails the cast too, and gets the empty palette.
  if (!dynamic_cast<Coco3Ram*>(ram)) return p;
  const uint8_t first = PaletteRegister(*ram, 0);
  for (uint32_t i = 0; i < 16; ++i) {
    const uint8_t code = PaletteRegister(*ram, i);
    p.colors[i] = coco3ColorToRGBA(code).rgb();
    // Compares codes, not colours: 9 and 45 look alike but still count as different.
    if (code != first) p.use = true;
  }
  return p;
}

Palette16 GimePalette(Rammer& ram) {
  Palette16 p;
  bool allZero = true;
  for (uint32_t i = 0; i < 16; ++i) {
    const uint8_t code = PaletteRegister(ram, i);
    p[i] = coco3ColorToRGBA(code).rgb();
    // The code is already cut to six bits, so a register holding $40 counts as zero.
    allZero = allZero && code == 0;
  }
  if (allZero) {
    for (size_t i = 0; i < 16; ++i) p[i] = defaultCoco3Palette[i].rgb();
  }
  return p;
}
