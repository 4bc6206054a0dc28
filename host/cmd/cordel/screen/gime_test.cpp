#include "screen/gime.h"

#include <gtest/gtest.h>

#include "base/options.h"
#include "mirror/coco3_ram.h"
#include "screen/colors.h"
#include "screen/fonts.h"
#include "screen/testing/golden.h"

namespace {

constexpr uint32_t kVideo = 0x12000;  // VOFF $2400

class Gime : public ::testing::Test {
 protected:
  void SetUp() override {
    LEVEL = 0;
    BOOTMODE = 0;
    Reg(0x90, 0x4C);
    Reg(0x9D, 0x24);
    Reg(0x9E, 0x00);
  }
  void TearDown() override { LEVEL = 0; }
  void Reg(uint32_t r, uint8_t v) { Poke(ram->IoPhys() + r, v); }
  void Poke(uint32_t physical, uint8_t v) {
    ASSERT_LT(physical, ram->GetTrackRam().size());
    StoreByte(ram->GetTrackRam()[physical], v);
  }
  void Palette(const std::vector<uint8_t>& codes) {
    uint32_t i = 0;
    for (uint8_t c : codes) Reg(0xB0 + i++, c);
  }
  Rgb Entry(int i) { return coco3ColorToRGBA(ram->PPeek1(ram->IoPhys() + 0xB0 + i)).rgb(); }
  Bitmap Graphics(uint8_t vres) {
    Reg(0x98, 0x80);
    Reg(0x99, vres);
    core::Bytes out;
    GetHscreenScreen(ram.get(), out);
    return ParseBitmap(out);
  }
  Bitmap Text(uint8_t vres, uint8_t hoff = 0) {
    Reg(0x98, 0x00);
    Reg(0x99, vres);
    Reg(0x9F, hoff);
    core::Bytes out;
    GetGimeTextScreen(ram.get(), out);
    return ParseBitmap(out);
  }
  std::shared_ptr<Coco3Ram> ram = std::make_shared<Coco3Ram>();
};

const std::vector<uint8_t> kPalette = {0, 18, 11, 7, 63, 27, 45, 38, 0, 63, 18, 36, 9, 54, 31, 7};

TEST_F(Gime, WhichModeIsActive) {
  const struct {
    uint8_t init0, vmode;
    bool graphics, text;
  } cases[] = {
      {0x40, 0x80, true, false}, {0x00, 0x80, true, false}, {0x40, 0x00, false, true},
      {0x00, 0x00, false, false}, {0xC0, 0x80, false, false}, {0xC0, 0x00, false, false},
  };
  for (const auto& c : cases) {
    Reg(0x90, c.init0);
    Reg(0x98, c.vmode);
    EXPECT_EQ(IsGimeGraphics(ram.get()), c.graphics) << std::hex << int(c.init0) << " " << int(c.vmode);
    EXPECT_EQ(IsGimeText(ram.get()), c.text) << std::hex << int(c.init0) << " " << int(c.vmode);
  }
  EXPECT_FALSE(IsGimeGraphics(nullptr));
  EXPECT_FALSE(IsGimeText(nullptr));
}

TEST_F(Gime, GraphicsGeometry) {
  const struct {
    uint8_t vres;
    int height, natural;
  } cases[] = {
      {0x1E, 192, 320},  // 160 bytes of 4 bits
      {0x14, 192, 640},  // 80 bytes of 1 bit, halved
      {0x08, 192, 256},  // 32 bytes of 1 bit, filled
      {0x3E, 200, 320},  // LPF 1
      {0x5E, 200, 320},  // LPF 2 (210) capped
      {0x7E, 200, 320},  // LPF 3 (225) capped
  };
  for (const auto& c : cases) {
    const Bitmap b = Graphics(c.vres);
    EXPECT_EQ((std::array<int, 4>{b.x, b.y, b.w, b.h}), (std::array<int, 4>{0, 0, 320, c.height}))
        << std::hex << int(c.vres);
  }
}

TEST_F(Gime, PaletteInUse) {
  Poke(kVideo, 0x01);  // 4 bits: pixel 0 entry 0, pixel 1 entry 1
  Bitmap b = Graphics(0x1E);
  EXPECT_EQ(b.At(0, 0), defaultCoco3Palette[0].rgb());
  EXPECT_EQ(b.At(1, 0), defaultCoco3Palette[1].rgb());
  Reg(0xB0, 0x12);
  b = Graphics(0x1E);
  EXPECT_EQ(b.At(0, 0), (Rgb{50, 200, 50}));
  EXPECT_EQ(b.At(1, 0), BlackRGB);
}

TEST_F(Gime, HalvingAndFill) {
  Palette(kPalette);
  // 1 bit, 80 bytes: each pair of bits is lit when either is.
  Poke(kVideo, 0b10010010);
  Poke(kVideo + 79, 0x01);
  Bitmap b = Graphics(0x14);
  const Rgb on = Entry(1), off = Entry(0);
  for (auto [x, want] : {std::pair{0, on}, {1, on}, {2, off}, {3, on}, {319, on}, {318, off}}) {
    EXPECT_EQ(b.At(x, 0), want) << x;
  }
  // 2 bits, 160 bytes: each half gives its left value, or the right one when the left is 0.
  Poke(kVideo, 0b01100011);
  b = Graphics(0x1D);
  EXPECT_EQ(b.At(0, 0), Entry(1));
  EXPECT_EQ(b.At(1, 0), Entry(3));
  // 1 bit, 32 bytes: 256 pixels, then entry 0.
  Poke(kVideo + 31, 0xFF);
  b = Graphics(0x08);
  EXPECT_EQ(b.At(255, 0), on);
  for (int x = 256; x < 320; ++x) ASSERT_EQ(b.At(x, 0), off) << x;
}

TEST_F(Gime, WideLinesFitIn320Pixels) {
  // 1 bit with 160 bytes: 1280 pixels, four per output pixel.
  for (uint32_t i = 0; i < 160; ++i) Poke(kVideo + i, 0x00);
  Poke(kVideo, 0x08);  // source pixel 4
  Poke(kVideo + 159, 0x01);
  Palette({0, 63});
  const Bitmap b = Graphics(0x1C);
  EXPECT_EQ(b.w, 320);
  EXPECT_EQ(b.At(0, 0), BlackRGB);
  EXPECT_EQ(b.At(1, 0), (Rgb{240, 240, 240}));
  EXPECT_EQ(b.At(319, 0), (Rgb{240, 240, 240}));
}

TEST_F(Gime, TextCharactersAndAttributes) {
  Palette(kPalette);
  // 80 columns with attributes: A, attribute 0x47 (underline, fg 8, bg 7).
  Poke(kVideo, 0x41);
  Poke(kVideo + 1, 0x47);
  Bitmap b = Text(0x15);
  EXPECT_EQ(b.h, 192);
  EXPECT_EQ(b.At(0, 0), Entry(7));  // line 0 is background
  EXPECT_EQ(b.At(0, 2), Entry(8));  // A's left column, row 1
  EXPECT_EQ(b.At(3, 2), Entry(7));  // the cell's last pixel
  for (int x = 0; x < 4; ++x) EXPECT_EQ(b.At(x, 7), Entry(8)) << "underline " << x;
  EXPECT_EQ(b.At(4, 7), Entry(0));  // the next cell: attribute 0

  // Character codes: 0x01 is a, 0x00 a blank, bit 7 ignored. 40 columns without attributes.
  const struct {
    uint8_t byte;
    char glyph;
  } cases[] = {{0x01, 'a'}, {0x00, ' '}, {0xC1, 'A'}, {0x1F, 0x7F}, {0x20, ' '}, {0x7E, '~'}};
  for (const auto& c : cases) {
    Poke(kVideo, c.byte);
    b = Text(0x0C);
    const uint8_t* g = &Font5x7[(c.glyph - 0x20) * 5];
    for (int line = 1; line < 8; ++line) {
      for (int col = 0; col < 5; ++col) {
        const Rgb want = g[col] >> (line - 1) & 1 ? Entry(8) : Entry(0);
        ASSERT_EQ(b.At(1 + col, line), want) << std::hex << int(c.byte) << " line " << line << " col " << col;
      }
    }
  }
}

TEST_F(Gime, TextRowsAndOffsets) {
  Palette({0, 63, 0, 0, 0, 0, 0, 0, 63});
  // HOFF 0x85: rows 256 bytes apart, the first cell 10 bytes in.
  for (uint32_t i = 0; i < 24 * 256 + 16; ++i) Poke(kVideo + i, 0x20);
  Poke(kVideo + 10, 'I');
  Poke(kVideo + 10 + 256, 'I');
  Bitmap b = Text(0x0C, 0x85);
  EXPECT_EQ(b.At(3, 3), Entry(8));  // I's stem, row 0
  EXPECT_EQ(b.At(3, 8 + 3), Entry(8));  // row 1
  EXPECT_EQ(b.At(3, 16 + 3), Entry(0));
  // Without bit 7, rows follow each other: row 1 starts 40 bytes after row 0.
  Poke(kVideo + 10 + 40, 'I');
  b = Text(0x0C, 0x05);
  EXPECT_EQ(b.At(3, 8 + 3), Entry(8));
  // 32 columns: 256 pixels, then 64 of entry 0 on every line.
  Palette({0, 0, 0, 0, 0, 0, 0, 0, 63});
  b = Text(0x00);
  for (int x = 256; x < 320; ++x) ASSERT_EQ(b.At(x, 0), BlackRGB) << x;
}

TEST_F(Gime, AddressesFromRegistersNeverStopTheProgram) {
  // VOFF at the top of memory and HOFF's largest offset: every read wraps.
  Reg(0x9D, 0xFF);
  Reg(0x9E, 0xFF);
  for (uint8_t vres : {0x1E, 0x14, 0x1C, 0x7F}) EXPECT_EQ(Graphics(vres).w, 320);
  for (uint8_t vres : {0x15, 0x11, 0x0C, 0x00}) EXPECT_EQ(Text(vres, 0xFF).w, 320);
}

// Golden frames.
TEST_F(Gime, GoldenGraphics) {
  Palette(kPalette);
  const struct {
    uint8_t vres;
    int bytes;
    const char* name;
  } cases[] = {
      {0x1E, 160, "hscreen_320x192x16"},
      {0x14, 80, "hscreen_640x192x2"},
      {0x08, 32, "hscreen_256x192x2_fill"},
  };
  for (const auto& c : cases) {
    for (int y = 0; y < 192; ++y) {
      for (int i = 0; i < c.bytes; ++i) {
        // Top: vertical bands; bottom: diagonal stripes.
        const uint8_t v = y < 96 ? static_cast<uint8_t>((i * 16 / c.bytes) * 0x11) : static_cast<uint8_t>(((i + y / 4) & 7) < 3 ? 0xF0 : 0x0F ^ y);
        Poke(kVideo + static_cast<uint32_t>(y * c.bytes + i), v);
      }
    }
    core::Bytes out;
    Reg(0x98, 0x80);
    Reg(0x99, c.vres);
    GetHscreenScreen(ram.get(), out);
    ExpectGolden(out, c.name);
  }
}

TEST_F(Gime, GoldenText) {
  Palette(kPalette);
  for (auto [columns, vres, name] : {std::tuple{40, uint8_t{0x0D}, "gime_text40"}, {80, uint8_t{0x15}, "gime_text80"}}) {
    const uint32_t rowBytes = static_cast<uint32_t>(columns) * 2;
    for (uint32_t i = 0; i < rowBytes * 24; i += 2) {
      Poke(kVideo + i, 0x20);
      Poke(kVideo + i + 1, 0x08);  // entry 9 on entry 0
    }
    // Every glyph, then attribute samples: colours, underline.
    for (uint32_t c = 0; c < 96; ++c) Poke(kVideo + (c + uint32_t(columns)) * 2, static_cast<uint8_t>(0x20 + c));
    const char sample[] = "Underline and colours";
    for (uint32_t i = 0; sample[i]; ++i) {
      const uint32_t at = kVideo + rowBytes * 6 + i * 2;
      Poke(at, static_cast<uint8_t>(sample[i]));
      Poke(at + 1, static_cast<uint8_t>(i < 9 ? 0x48 : ((i % 7 + 1) << 3) | (i % 2 ? 0 : 2)));
    }
    core::Bytes out;
    Reg(0x98, 0x00);
    Reg(0x99, vres);
    Reg(0x9F, 0x00);
    GetGimeTextScreen(ram.get(), out);
    ExpectGolden(out, name);
  }
}

}  // namespace
