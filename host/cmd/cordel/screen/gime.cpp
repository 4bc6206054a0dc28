/*
 * Draws the CoCo 3's own video modes as a 320-pixel-wide bitmap command. The mode tests read the
 * GIME registers to tell graphics from text; the two renderers decode the same registers into a
 * GimeVideo, fetch the palette, sync the screen's RAM and then read it by physical address. Each
 * row must come to exactly 320 pixels, because the bitmap writer does not check its bounds in Put.
 */
#include "screen/gime.h"

#include <algorithm>

#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "screen/colors.h"
#include "screen/draw_ops.h"
#include "screen/fonts.h"
#include "screen/live_sync.h"

namespace {

constexpr uint8_t kInit0Compat = 0x80;
constexpr uint8_t kInit0MmuOn = 0x40;
constexpr uint8_t kVmodeGraphics = 0x80;
constexpr uint8_t kHoffRows256 = 0x80;
constexpr int kWidth = 320;
constexpr int kTextRows = 24;
constexpr int kCellLines = 8;

// This table and the column table are indexed by the same three bits of the resolution register.
constexpr int kBytesPerRow[8] = {16, 20, 32, 40, 64, 80, 128, 160};
constexpr int kTextColumns[8] = {32, 40, 32, 40, 64, 80, 64, 80};
constexpr int kBitsPerPixel[4] = {1, 2, 4, 4};
constexpr int kLinesPerField[4] = {192, 200, 210, 225};
// Caps the field height, so 210 and 225 lines are both drawn as 200.
constexpr int kMaxLines = 200;
// The widest natural line: 160 bytes of 1-bit pixels.
constexpr int kMaxNatural = 160 * 8;

uint8_t Reg(Rammer& ram, uint32_t reg) { return ram.Peek1(0xFF00 | reg); }

bool GimeMode(Rammer* ram, uint8_t& init0, uint8_t& vmode) {
  // Also false for a null pointer; the outputs are then left alone, which is why callers set them
  // to 0 first.
  if (!dynamic_cast<Coco3Ram*>(ram)) return false;
  init0 = Reg(*ram, 0x90);
  vmode = Reg(*ram, 0x98);
  return !(init0 & kInit0Compat);
}

// A line wider than 320 pixels, fitted by giving each output pixel the first
// non-zero source pixel of its span; for 640 pixels this is the halving rule.
void FitLine(const uint8_t* src, int natural, const Palette16& pal, BitmapWriter& w) {
  for (int x = 0; x < kWidth; ++x) {
    // Spans follow from integer division: 640 pixels give two each, while 512 give one or two, as
    // 0-1 and then 1-3. The source is wider than 320, so no span is empty.
    const int from = x * natural / kWidth, to = (x + 1) * natural / kWidth;
    uint8_t v = 0;
    for (int i = from; i < to && !v; ++i) v = src[i];
    w.Put(pal[v]);
  }
}

}  // namespace

// Example: a resolution byte of $1E has width field 7 and depth field 2, so 160 bytes per row at 4
// bits, or 320 pixels, by 192 lines.
GimeVideo ReadGimeVideo(Rammer& ram) {
  GimeVideo v;
  v.vres = Reg(ram, 0x99);
  v.hoff = Reg(ram, 0x9F);
  const int hres = (v.vres >> 2) & 7;
  v.bytesPerRow = kBytesPerRow[hres];
  v.bitsPerPixel = kBitsPerPixel[v.vres & 3];
  v.height = std::min(kLinesPerField[(v.vres >> 5) & 3], kMaxLines);
  v.columns = kTextColumns[hres];
  v.attributes = v.vres & 1;
  // The two start registers count in units of 8 bytes: $D800 gives $6C000, then masked to the size
  // of RAM.
  v.start = ((uint32_t{Reg(ram, 0x9D)} << 8 | Reg(ram, 0x9E)) * 8) & ram.RamMask();
  return v;
}

bool IsGimeGraphics(Rammer* ram) {
  uint8_t init0 = 0, vmode = 0;
  return GimeMode(ram, init0, vmode) && (vmode & kVmodeGraphics);
}

// Unlike graphics, text also needs the MMU bit, so with that bit off and graphics off neither test
// is true.
bool IsGimeText(Rammer* ram) {
  uint8_t init0 = 0, vmode = 0;
  return GimeMode(ram, init0, vmode) && (init0 & kInit0MmuOn) && !(vmode & kVmodeGraphics);
}

void GetHscreenScreen(Rammer* ram, core::Bytes& out) {
  if (!ram) return;
  const GimeVideo v = ReadGimeVideo(*ram);
  const Palette16 pal = GimePalette(*ram);
  const int r = v.bytesPerRow, p = v.bitsPerPixel, h = v.height;
  const int natural = r * 8 / p;
  SyncLiveScreenRam(v.start, h * r);
  BitmapWriter w(out, 0, 0, kWidth, static_cast<uint16_t>(h));
  const int perByte = 8 / p;
  const int mask = (1 << p) - 1;
  uint8_t line[kMaxNatural];
  for (int y = 0; y < h; ++y) {
    const uint32_t at = v.start + static_cast<uint32_t>(y * r);
    uint8_t* q = line;
    for (int i = 0; i < r; ++i) {
      const uint8_t b = ram->PPeek1(at + static_cast<uint32_t>(i));
      // The leftmost pixel sits in the highest bits: $1B at 2 bits per pixel unpacks to 0, 1, 2,
      // 3.
      for (int k = perByte - 1; k >= 0; --k) *q++ = (b >> (k * p)) & mask;
    }
    if (natural > kWidth) {
      FitLine(line, natural, pal, w);
      continue;
    }
    for (int x = 0; x < natural; ++x) w.Put(pal[line[x]]);
    // Narrow lines start at the left edge and are padded with colour 0; 128 pixels leave 192 to
    // fill.
    w.Fill(pal[0], static_cast<size_t>(kWidth - natural));
  }
}

void GetGimeTextScreen(Rammer* ram, core::Bytes& out) {
  if (!ram) return;
  const GimeVideo v = ReadGimeVideo(*ram);
  const Palette16 pal = GimePalette(*ram);
  const int n = v.columns;
  const uint32_t stride = v.attributes ? 2 : 1;
  // Bit 7 of the offset register sets rows 256 bytes apart; otherwise they follow one another
  // directly, 160 bytes for 80 columns with attributes. The low seven bits shift the start in
  // steps of 2 bytes.
  const uint32_t rowStride = v.hoff & kHoffRows256 ? 256 : static_cast<uint32_t>(n) * stride;
  const uint32_t first = v.start + (v.hoff & 0x7F) * 2u;
  SyncLiveScreenRam(v.start, static_cast<int>(rowStride * kTextRows));
  // 80 columns fit in 4-pixel cells, 64 in 5-pixel ones.
  const int cell = n == 80 ? 4 : n == 64 ? 5 : 8;
  // Only 32 columns leave a margin, 320 - 32 * 8 = 64 pixels.
  const int fill = kWidth - n * cell;
  BitmapWriter w(out, 0, 0, kWidth, kTextRows * kCellLines);
  uint8_t chars[80], attrs[80];
  for (uint32_t row = 0; row < kTextRows; ++row) {
    for (int col = 0; col < n; ++col) {
      const uint32_t at = first + static_cast<uint32_t>(col) * stride + row * rowStride;
      // The row is fetched once and then drawn on eight lines, so all lines of a character use the
      // same bytes.
      chars[col] = ram->PPeek1(at);
      attrs[col] = v.attributes ? ram->PPeek1(at + 1) : 0;
    }
    for (int line = 0; line < kCellLines; ++line) {
      for (int col = 0; col < n; ++col) {
        Rgb fg = pal[8], bg = pal[0];
        bool underline = false;
        if (v.attributes) {
          // An attribute of $4A means foreground 8 + 1 = 9, background 2, and underline from bit
          // 6.
          fg = pal[8 + ((attrs[col] >> 3) & 7)];
          bg = pal[attrs[col] & 7];
          underline = attrs[col] & 0x40;
        }
        // The underline takes the whole cell width and replaces the glyph's bottom row.
        if (line == 7 && underline) {
          w.Fill(fg, static_cast<size_t>(cell));
          continue;
        }
        // Brings the code into 32-127 so the font index stays in range: bit 7 is dropped, 0
        // becomes a space, and 1-31 move up to 97-127, so 1 draws as a.
        uint8_t d = chars[col] & 0x7F;
        if (d == 0) d = ' ';
        else if (d < 32) d = static_cast<uint8_t>(d + 96);
        const uint8_t* glyph = &Font5x7[(d - 0x20) * kFont5x7Columns];
        auto lit = [&](int column) { return line > 0 && (glyph[column] >> (line - 1) & 1); };
        switch (cell) {
          case 4:
            // Four pixels cannot hold five columns, so every other one is kept, with a one-pixel
            // gap.
            for (int column : {0, 2, 4}) w.Put(lit(column) ? fg : bg);
            w.Put(bg);
            break;
          case 5:
            // All five columns fill the cell, so there is no gap to the next character.
            for (int column = 0; column < 5; ++column) w.Put(lit(column) ? fg : bg);
            break;
          default:
            w.Put(bg);
            for (int column = 0; column < 5; ++column) w.Put(lit(column) ? fg : bg);
            w.Fill(bg, 2);
        }
      }
      w.Fill(pal[0], static_cast<size_t>(fill));
    }
  }
}
