/*
 * Renders the SAM/VDG display from a RAM mirror into 256x192 bitmaps and describes the current
 * mode in one line. VdgReader settles how a SAM address maps to the mirror, ColorsFor chooses
 * between the CoCo 3 palette and the fixed VDG colours, and both frame builders combine the two.
 * The mode comes from the VDG control byte and the SAM bits, where a live copy of the control byte
 * takes precedence over the mirror.
 */
#include "screen/vdg.h"

#include "base/options.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "screen/colors.h"
#include "screen/draw_ops.h"
#include "screen/fonts.h"
#include "screen/gime.h"
#include "screen/live_sync.h"

const std::array<VdgGraphicsMode, 8> VdgGraphicsModes = {{
    {64, 64, 2, 1024, "CG1 64x64x4"},
    {128, 64, 1, 1024, "RG1 128x64x2"},
    {128, 64, 2, 2048, "CG2 128x64x4"},
    {128, 96, 1, 1536, "PMODE0 128x96x2"},
    {128, 96, 2, 3072, "PMODE1 128x96x4"},
    {128, 192, 1, 3072, "PMODE2 128x192x2"},
    {128, 192, 2, 6144, "PMODE3 128x192x4"},
    {256, 192, 1, 6144, "PMODE4 256x192x2"},
}};

namespace {

constexpr uint8_t kAlphaGraphics = 0x80;
constexpr uint8_t kCss = 0x08;
constexpr uint32_t kBootMode256K = 0x400;
constexpr uint16_t kScreenX = 32, kScreenY = 4, kScreenW = 256, kScreenH = 192;

// How SAM addresses reach the mirror, decided once per frame.
class VdgReader {
 public:
  // The order of the tests matters: a CoCo 3 in BASIC mode uses the BASIC mapping even when the
  // 256K boot bit is set. A null mirror leaves the kind at None, which reads as zeros.
  explicit VdgReader(Rammer* ram) : ram_(ram) {
    if (!ram) return;
    auto* c3 = dynamic_cast<Coco3Ram*>(ram);
    if (c3 && c3->IsCoco3BasicMode()) kind_ = Kind::Basic;
    else if (BOOTMODE & kBootMode256K) kind_ = Kind::Physical;
    else kind_ = Kind::Logical;
  }
  uint8_t operator()(uint32_t a) const {
    switch (kind_) {
      case Kind::None: return 0;
      // BASIC mode shows the 32K from physical 0x10000, and bit 15 of the address is dropped:
      // 0xFE00 reads 0x17E00.
      case Kind::Basic: return ram_->PPeek1(0x10000 + (a & 0x7FFF));
      case Kind::Physical: return ram_->PPeek1(a);
      case Kind::Logical: break;
    }
    return ram_->Peek1(a & 0xFFFF);
  }
  uint32_t Address(uint32_t a) const {
    switch (kind_) {
      case Kind::None: return a & 0xFFFF;
      case Kind::Basic: return 0x10000 + (a & 0x7FFF);
      case Kind::Physical: return a & ram_->RamMask();
      case Kind::Logical: break;
    }
    return ram_->Physical(a & 0xFFFF);
  }

 private:
  enum class Kind { None, Basic, Physical, Logical };
  Rammer* ram_;
  Kind kind_ = Kind::None;
};

struct VdgColors {
  Rgb colors[8];
  CompatPalette palette;
};

// Entries 0-7 serve semigraphics and the four-colour modes. Callers take the two-colour text and
// graphics pairs from palette entries 8-15 themselves, and only when palette.use is set.
VdgColors ColorsFor(Rammer* ram) {
  VdgColors c{{}, coco3CompatPalette(ram)};
  for (int i = 0; i < 8; ++i) c.colors[i] = c.palette.use ? c.palette.colors[i] : VdgSemiGraphicsColors[i];
  return c;
}

}  // namespace

uint8_t Pia1OutB(Rammer* ram) {
  const LiveCoco2State live = LiveCoco2();
  if (live.active) return live.pia1OutB;
  return ram ? ram->Peek1(0xFF22) : 0;
}

uint32_t Coco2ScreenBase(uint32_t samBits) {
  // Bits 0-2 are the SAM display mode and are shifted out. An offset field of 7 gives 7 * 512 =
  // 0x0E00.
  const uint32_t f = (samBits >> 3) & 0x7F;
  return f ? f * 512 : 0x0400;
}

uint32_t coco2VideoPhysAddr(Rammer* ram, uint32_t samAddr) { return VdgReader(ram).Address(samAddr); }

uint8_t coco2VideoPeek1(Rammer* ram, uint32_t samAddr) { return VdgReader(ram)(samAddr); }

// With bit 7 of the control byte set, its bits 4-6 are the mode: 0xF8 gives 7. With it clear, a
// live state means text, while a mirror alone falls back to the SAM bits, where 6 and 7 both
// select mode 7.
VideoMode Coco2ActiveVideoMode(Rammer* ram) {
  static constexpr int kSizes[8] = {1024, 1024, 2048, 1536, 3072, 3072, 6144, 6144};
  static constexpr int kSamModes[8] = {kVdgTextMode, 0, 2, 3, 4, 5, 7, 7};
  const LiveCoco2State live = LiveCoco2();
  const uint8_t b = live.active ? live.pia1OutB : (ram ? ram->Peek1(0xFF22) : 0);
  int gm;
  if (b & kAlphaGraphics) gm = (b >> 4) & 7;
  else if (live.active) gm = kVdgTextMode;
  else gm = kSamModes[SamBits.load() & 7];
  // Must return before the table lookup, since the text mode is -1 and no index.
  if (gm == kVdgTextMode) return {kVdgTextMode, kVdgTextBytes};
  return {gm, kSizes[gm]};
}

void GetCoco2TextScreen(Rammer* ram, uint32_t base, uint8_t pia1b, core::Bytes& out) {
  const VdgReader peek(ram);
  const VdgColors c = ColorsFor(ram);
  const bool css = pia1b & kCss;
  Rgb dark = BlackRGB, bright = VdgSemiGraphicsColors[css ? 7 : 0];
  if (c.palette.use) {
    dark = c.palette.colors[css ? 14 : 12];
    bright = c.palette.colors[css ? 15 : 13];
  }
  BitmapWriter w(out, kScreenX, kScreenY, kScreenW, kScreenH);
  uint8_t row[32];
  for (uint32_t r = 0; r < 16; ++r) {
    // The 32 bytes are fetched once for the 12 scan lines of a row, so a write to the mirror in
    // between cannot split a character.
    for (uint32_t col = 0; col < 32; ++col) row[col] = peek((base + r * 32 + col) & 0xFFFF);
    for (int y = 0; y < 12; ++y) {
      for (uint8_t ch : row) {
        // A semigraphics cell is four blocks of 4x6 pixels: bits 3 and 2 light the upper left and
        // right, bits 1 and 0 the lower ones, and bits 4-6 choose the colour. 0x98 lights only the
        // upper left in colour 1.
        if (ch & 0x80) {
          const Rgb lit = c.colors[(ch >> 4) & 7];
          const bool left = y < 6 ? ch & 0x08 : ch & 0x02;
          const bool right = y < 6 ? ch & 0x04 : ch & 0x01;
          w.Fill(left ? lit : BlackRGB, 4);
          w.Fill(right ? lit : BlackRGB, 4);
          continue;
        }
        const uint8_t glyph = y >= 3 && y <= 9 ? VdgFont[(ch & 0x3F) * kVdgGlyphRows + y - 3] : 0;
        // Normal video (bit 6 set) draws dark on bright.
        const Rgb set = ch & 0x40 ? dark : bright, clear = ch & 0x40 ? bright : dark;
        for (int i = 7; i >= 0; --i) w.Put(glyph >> i & 1 ? set : clear);
      }
    }
  }
}

void GetCoco2GraphicsScreen(Rammer* ram, uint32_t base, int gm, uint8_t pia1b, core::Bytes& out) {
  // The mask keeps the index inside the table for whatever gm is passed.
  const VdgGraphicsMode& m = VdgGraphicsModes[gm & 7];
  const VdgReader peek(ram);
  const VdgColors c = ColorsFor(ram);
  const bool css = pia1b & kCss;
  const int k = css ? 4 : 0;
  Rgb colors[4];
  if (m.bitsPerPixel == 1) {
    colors[0] = c.palette.use ? c.palette.colors[css ? 10 : 8] : BlackRGB;
    colors[1] = c.palette.use ? c.palette.colors[css ? 11 : 9] : c.colors[k];
  } else {
    // With CSS set, pixel values 0-3 select colours 4-7; k is 0 or 4, so OR works as addition.
    for (int v = 0; v < 4; ++v) colors[v] = c.colors[v | k];
  }
  const uint32_t bytesPerLine = static_cast<uint32_t>(m.width * m.bitsPerPixel / 8);
  // CG1 is 64x64, so its pixels become 256 / 64 = 4 wide and 192 / 64 = 3 lines high.
  const size_t scale = static_cast<size_t>(kScreenW / m.width);
  const int repeat = kScreenH / m.height;
  const int perByte = 8 / m.bitsPerPixel;
  const int mask = (1 << m.bitsPerPixel) - 1;
  BitmapWriter w(out, kScreenX, kScreenY, kScreenW, kScreenH);
  for (uint32_t s = 0; s < static_cast<uint32_t>(m.height); ++s) {
    for (uint32_t i = 0; i < bytesPerLine; ++i) {
      const uint8_t v = peek((base + s * bytesPerLine + i) & 0xFFFF);
      // The leftmost pixel sits in the highest bits: 0x1B at two bits per pixel gives 0, 1, 2, 3.
      for (int p = perByte - 1; p >= 0; --p) w.Fill(colors[(v >> (p * m.bitsPerPixel)) & mask], scale);
    }
    // The line just written is copied repeat - 1 times instead of being decoded again.
    for (int again = 1; again < repeat; ++again) w.RepeatLast(kScreenW);
  }
}

std::string Coco2StatusLine(Rammer* ram) {
  // The GIME modes are tested first, as the SAM and VDG state below does not describe them. Both
  // tests have to be false for a null mirror, because their branches dereference ram.
  if (IsGimeGraphics(ram)) {
    const GimeVideo v = ReadGimeVideo(*ram);
    return core::Format("GIME GFX %dx192x%d @$%05X", v.bytesPerRow * 8 / v.bitsPerPixel, 1 << v.bitsPerPixel, v.start);
  }
  if (IsGimeText(ram)) {
    const GimeVideo v = ReadGimeVideo(*ram);
    return core::Format("GIME TEXT %dx24 @$%05X", v.columns, v.start);
  }
  const uint32_t base = Coco2ScreenBase(SamBits.load());
  const int css = Pia1OutB(ram) & kCss ? 1 : 0;
  const bool coco3 = dynamic_cast<Coco3Ram*>(ram) != nullptr;
  const VideoMode mode = Coco2ActiveVideoMode(ram);
  if (mode.gm == kVdgTextMode) {
    if (coco3) return core::Format("GIME VDG TEXT/SG4 @$%05X CSS%d", coco2VideoPhysAddr(ram, base), css);
    return core::Format("VDG TEXT/SG4  @$%04X  CSS%d", base, css);
  }
  const char* name = VdgGraphicsModes[mode.gm].name;
  if (coco3) return core::Format("GIME %s @$%05X", name, coco2VideoPhysAddr(ram, base));
  return core::Format("VDG %s @$%04X CSS%d", name, base, css);
}

char decodeVdgByte(uint8_t b) {
  if (b & 0x80) return b & 0x0F ? '#' : ' ';
  const uint8_t c = b & 0x3F;
  // Screen codes 0x00-0x1F are the characters 0x40-0x5F, and 0x20-0x3F stand for themselves. Bit 6
  // is dropped, so 0x01 and 0x41 both give 'A'.
  return static_cast<char>(c < 0x20 ? c + 0x40 : c);
}
