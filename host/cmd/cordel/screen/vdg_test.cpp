/*
 * Tests the VDG code by poking bytes into CoCo 1 and CoCo 3 mirrors and checking addresses, modes,
 * status lines and single pixels of the parsed bitmaps. The fixture resets the option and SAM
 * globals and the live sync around each test, because the code under test reads them directly. The
 * last tests compare whole frames with stored golden images, one for text and one for each
 * graphics mode.
 */
#include "screen/vdg.h"

#include <gtest/gtest.h>

#include "base/options.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "screen/colors.h"
#include "screen/live_sync.h"
#include "screen/testing/golden.h"

namespace {

constexpr Rgb kGreen = VdgSemiGraphicsColors[0], kOrange = VdgSemiGraphicsColors[7], kBuff = VdgSemiGraphicsColors[4];

// Writes by physical address, past the MMU and the BASIC mapping, so a test decides exactly which
// byte a mapped read should find.
void Poke(Rammer& ram, uint32_t physical, uint8_t v) { StoreByte(ram.GetTrackRam()[physical], v); }

class Vdg : public ::testing::Test {
 protected:
  void SetUp() override {
    SamBits = 0;
    LEVEL = 0;
    BOOTMODE = 0;
    ResetLiveScreenSync();
  }
  // The same reset runs afterwards, so a live state or a boot mode set here cannot leak into later
  // tests.
  void TearDown() override { SetUp(); }
  // Stands in for the live sync: once active, its control byte overrides $FF22 of the mirror until
  // ResetLiveScreenSync. The mutex guards both variables.
  void SetLive(uint8_t pia1b) {
    std::lock_guard<std::mutex> l(liveCoco2Mu);
    liveCoco2Active = true;
    livePia1OutB = pia1b;
  }
  Bitmap Text(Rammer* ram, uint8_t pia1b = 0) {
    core::Bytes out;
    GetCoco2TextScreen(ram, 0x0400, pia1b, out);
    return ParseBitmap(out);
  }
  std::shared_ptr<Coco1Ram> ram = std::make_shared<Coco1Ram>();
};

TEST_F(Vdg, DecodeVdgByte) {
  const struct {
    uint8_t b;
    char want;
  } cases[] = {
      {0x01, 'A'}, {0x20, ' '}, {0x30, '0'}, {0x41, 'A'}, {0x80, ' '}, {0x81, '#'}, {0x00, '@'},
      {0x1E, '^'}, {0x1F, '_'}, {0x3F, '?'}, {0x7F, '?'}, {0x60, ' '}, {0xF0, ' '}, {0xFF, '#'},
  };
  // The cases cover both sides of each boundary: 0x1F is the last code moved up by 0x40, 0x20 the
  // first that stays. 0xF0 has a colour but no lit block and so decodes to a blank.
  for (const auto& c : cases) EXPECT_EQ(decodeVdgByte(c.b), c.want) << std::hex << int(c.b);
}

TEST_F(Vdg, ScreenBaseFromTheSamOffset) {
  EXPECT_EQ(Coco2ScreenBase(0), 0x0400u);
  EXPECT_EQ(Coco2ScreenBase(0x07), 0x0400u);  // display mode bits only
  EXPECT_EQ(Coco2ScreenBase(0x07 << 3), 0x0E00u);
  // Bit 15 lies above the seven offset bits and must not change the result: 0x7F * 512 = 0xFE00.
  EXPECT_EQ(Coco2ScreenBase(0x7F << 3 | 0x8000), 0xFE00u);
}

// In the row 0xE0 with SAM mode 6 the control byte wins with mode 6; the SAM table alone would
// give 7.
TEST_F(Vdg, ActiveVideoModeTable) {
  const struct {
    uint8_t pia1b;
    uint32_t sam;
    bool live;
    VideoMode want;
  } cases[] = {
      {0xF8, 0, false, {7, 6144}},  {0x00, 6, false, {7, 6144}}, {0x00, 0, false, {-1, 512}},
      {0x00, 1, false, {0, 1024}},  {0x00, 2, false, {2, 2048}}, {0x00, 3, false, {3, 1536}},
      {0x00, 4, false, {4, 3072}},  {0x00, 5, false, {5, 3072}}, {0x00, 7, false, {7, 6144}},
      {0x80, 0, false, {0, 1024}},  {0x90, 0, false, {1, 1024}}, {0xA0, 0, false, {2, 2048}},
      {0xB8, 0, false, {3, 1536}},  {0xC0, 0, false, {4, 3072}}, {0xD0, 0, false, {5, 3072}},
      {0xE0, 6, false, {6, 6144}},
      // The live VDG state holds: alphanumeric means text whatever the SAM says.
      {0x00, 6, true, {-1, 512}},   {0xF0, 0, true, {7, 6144}},
  };
  for (const auto& c : cases) {
    // Clears the live state that an earlier row may have set, which would otherwise hide the
    // mirror's control byte.
    SetUp();
    SamBits = c.sam;
    if (c.live) {
      SetLive(c.pia1b);
      // With $FF22 at zero, the graphics answer for the live 0xF0 can only come from the live
      // copy; the mirror and SAM mode 0 would give text.
      Poke(*ram, 0xFF22, 0);
    } else {
      Poke(*ram, 0xFF22, c.pia1b);
    }
    EXPECT_EQ(Coco2ActiveVideoMode(ram.get()), c.want) << std::hex << int(c.pia1b) << " " << c.sam << " " << c.live;
  }
  SetUp();
  // Without a mirror the control byte reads as 0, and SAM mode 0 then selects text.
  EXPECT_EQ(Coco2ActiveVideoMode(nullptr), (VideoMode{-1, 512}));
}

TEST_F(Vdg, Pia1OutBPrefersTheLiveState) {
  EXPECT_EQ(Pia1OutB(nullptr), 0);
  Poke(*ram, 0xFF22, 0x18);
  EXPECT_EQ(Pia1OutB(ram.get()), 0x18);
  SetLive(0xF8);
  EXPECT_EQ(Pia1OutB(ram.get()), 0xF8);
  EXPECT_EQ(Pia1OutB(nullptr), 0xF8);
}

TEST_F(Vdg, VideoAddressesByMirror) {
  // No mirror: the address is still cut to 16 bits, and the byte reads as 0.
  EXPECT_EQ(coco2VideoPhysAddr(nullptr, 0x12345), 0x2345u);
  EXPECT_EQ(coco2VideoPeek1(nullptr, 0x0400), 0);
  Poke(*ram, 0x0400, 0x55);
  // The CoCo 1 address wraps at 64K, so 0x10400 and 0x0400 are the same cell.
  EXPECT_EQ(coco2VideoPhysAddr(ram.get(), 0x10400), 0x0400u);
  EXPECT_EQ(coco2VideoPeek1(ram.get(), 0x10400), 0x55);

  auto c3 = std::make_shared<Coco3Ram>();  // level 0, no bootmode: BASIC mode
  Poke(*c3, 0x10400, 0x01);
  // Different bytes at 0x10400 and 0x00400 show which of the two places a read of SAM address
  // 0x0400 reaches.
  Poke(*c3, 0x00400, 0x02);
  EXPECT_EQ(coco2VideoPhysAddr(c3.get(), 0x0400), 0x10400u);
  EXPECT_EQ(coco2VideoPhysAddr(c3.get(), 0xFE00), 0x17E00u);
  EXPECT_EQ(coco2VideoPeek1(c3.get(), 0x0400), 0x01);

  BOOTMODE = 0x400;  // 256K: SAM addresses are physical
  Poke(*c3, 0x00400, 0x02);
  // The address is masked to the size of the mirror, which drops bit 18 of 0x40400.
  EXPECT_EQ(coco2VideoPhysAddr(c3.get(), 0x40400), 0x00400u);
  EXPECT_EQ(coco2VideoPeek1(c3.get(), 0x0400), 0x02);

  BOOTMODE = 0;
  LEVEL = 2;  // through the MMU, which is off: blocks 0x38-0x3F
  // The address is cut to 0x0400, which lies in the first 8K block. Block 0x38 starts at 0x70000,
  // so the result is 0x70400, and the mask leaves 0x30400.
  EXPECT_EQ(coco2VideoPhysAddr(c3.get(), 0x10400), 0x70400u & 0x3FFFF);
}

TEST_F(Vdg, TextCells) {
  // Probes in the cell at column 0: pixel (4, 3) is the top of A's apex, (0, 3) is outside the glyph.
  const struct {
    uint8_t ch, pia1b;
    Rgb apex, outside, bottomRight;
  } cases[] = {
      {0x41, 0x00, BlackRGB, kGreen, kGreen},   // normal: dark on green
      {0x01, 0x00, kGreen, BlackRGB, BlackRGB}, // inverse: green on black
      {0x41, 0x08, BlackRGB, kOrange, kOrange}, // CSS: dark on orange
      {0x8F, 0x00, kGreen, kGreen, kGreen},     // full block in colour 0
      {0xFF, 0x00, kOrange, kOrange, kOrange},  // full block in colour 7
      {0x80, 0x00, BlackRGB, BlackRGB, BlackRGB},
      {0x98, 0x00, BlackRGB, VdgSemiGraphicsColors[1], BlackRGB},  // top left only
      {0xA1, 0x00, BlackRGB, BlackRGB, VdgSemiGraphicsColors[2]},                  // bottom right only
  };
  for (const auto& c : cases) {
    Poke(*ram, 0x0400, c.ch);
    const Bitmap b = Text(ram.get(), c.pia1b);
    ASSERT_EQ(b.w, 256);
    EXPECT_EQ((std::array<int, 4>{b.x, b.y, b.w, b.h}), (std::array<int, 4>{32, 4, 256, 192}));
    EXPECT_EQ(b.At(4, 3), c.apex) << std::hex << int(c.ch);
    EXPECT_EQ(b.At(0, 3), c.outside) << std::hex << int(c.ch);
    // Pixel (7, 11) is on the last line of the cell, below the glyph, so it shows the background
    // of a character and the lower right block of a semigraphics cell.
    EXPECT_EQ(b.At(7, 11), c.bottomRight) << std::hex << int(c.ch);
  }
}

TEST_F(Vdg, TextWithTheCoco3Palette) {
  auto c3 = std::make_shared<Coco3Ram>();
  // The sixteen palette registers start at 0xB0 in the I/O page, $FFB0 for the CPU.
  const uint32_t pal = c3->IoPhys() + 0xB0;
  const uint8_t codes[16] = {18, 54, 9, 36, 63, 27, 45, 38, 0, 18, 0, 63, 11, 7, 0, 38};
  for (int i = 0; i < 16; ++i) Poke(*c3, pal + i, codes[i]);
  Poke(*c3, 0x10400, 0x41);  // normal A
  // The second cell starts at pixel 8. In 0xBF bits 4-6 are 3 and the low four bits light every
  // block, so the whole cell has the colour of entry 3.
  Poke(*c3, 0x10401, 0xBF);  // full block in colour 3
  Bitmap b = Text(c3.get());
  EXPECT_EQ(b.At(4, 3), coco3ColorToRGBA(11).rgb());  // dark = entry 12
  EXPECT_EQ(b.At(0, 3), coco3ColorToRGBA(7).rgb());   // bright = entry 13
  EXPECT_EQ(b.At(8, 0), coco3ColorToRGBA(36).rgb());  // entry 3
  // CSS moves the text pair from entries 12 and 13 to 14 and 15.
  b = Text(c3.get(), 0x08);
  EXPECT_EQ(b.At(0, 3), coco3ColorToRGBA(38).rgb());  // bright = entry 15

  // Registers all equal: the palette is not in use.
  for (int i = 0; i < 16; ++i) Poke(*c3, pal + i, 18);
  b = Text(c3.get());
  // The expected colours are the fixed ones again, although register code 18 is still in the
  // mirror.
  EXPECT_EQ(b.At(0, 3), kGreen);
  EXPECT_EQ(b.At(4, 3), BlackRGB);
}

TEST_F(Vdg, GraphicsScaling) {
  // PMODE0, 128x96x1: every source line twice, every pixel twice across.
  Poke(*ram, 0x0E00, 0x80);
  core::Bytes out;
  // Scale and repeat are both 2 in this mode, so the one set bit covers the pixels (0, 0) to (1,
  // 1) and its neighbours to the right and below stay black.
  GetCoco2GraphicsScreen(ram.get(), 0x0E00, 3, 0x00, out);
  const Bitmap b = ParseBitmap(out);
  for (auto [x, y] : {std::pair{0, 0}, {1, 0}, {0, 1}, {1, 1}}) EXPECT_EQ(b.At(x, y), kGreen) << x << "," << y;
  for (auto [x, y] : {std::pair{2, 0}, {0, 2}, {2, 2}}) EXPECT_EQ(b.At(x, y), BlackRGB) << x << "," << y;

  // CG1, 64x64x4 with CSS: pixel values pick from the second colour set, each 4 wide and 3 high.
  out.clear();
  Poke(*ram, 0x0E00, 0x1B);  // 0 1 2 3
  GetCoco2GraphicsScreen(ram.get(), 0x0E00, 0, 0x08, out);
  const Bitmap cg = ParseBitmap(out);
  for (int v = 0; v < 4; ++v) {
    EXPECT_EQ(cg.At(v * 4, 2), VdgSemiGraphicsColors[v | 4]) << v;
    EXPECT_EQ(cg.At(v * 4 + 3, 0), VdgSemiGraphicsColors[v | 4]) << v;
  }
  EXPECT_EQ(cg.At(0, 3), kBuff);  // line 1 is byte 16: 0 -> colour 4
}

TEST_F(Vdg, GraphicsPairsWithThePalette) {
  auto c3 = std::make_shared<Coco3Ram>();
  const uint32_t pal = c3->IoPhys() + 0xB0;
  // Register i holds i + 1, so each entry has its own colour and a wrong index shows. The
  // registers also differ from one another, which the palette needs to be in use.
  for (int i = 0; i < 16; ++i) Poke(*c3, pal + i, static_cast<uint8_t>(i + 1));
  // In PMODE4 a bit is one pixel, so 0x80 puts the foreground at x = 0 and the background at x =
  // 1.
  Poke(*c3, 0x10E00, 0x80);
  for (auto [css, bg, fg] : {std::tuple{0x00, 8, 9}, {0x08, 10, 11}}) {
    core::Bytes out;
    GetCoco2GraphicsScreen(c3.get(), 0x0E00, 7, static_cast<uint8_t>(css), out);
    const Bitmap b = ParseBitmap(out);
    EXPECT_EQ(b.At(0, 0), coco3ColorToRGBA(static_cast<uint8_t>(fg + 1)).rgb());
    EXPECT_EQ(b.At(1, 0), coco3ColorToRGBA(static_cast<uint8_t>(bg + 1)).rgb());
  }
}

// Each row sets the control byte, the SAM bits and three GIME registers, so one table covers the
// VDG lines of both machines and the GIME lines that take precedence over them.
TEST_F(Vdg, StatusLines) {
  auto c3 = std::make_shared<Coco3Ram>();
  const uint32_t io = c3->IoPhys();
  const struct {
    const char* what;
    bool coco3;
    uint8_t pia1b;
    uint32_t sam;
    uint8_t init0, vmode, vres;
    const char* want;
  } cases[] = {
      {"pmode4", false, 0xF8, 0, 0, 0, 0, "VDG PMODE4 256x192x2 @$0400 CSS1"},
      {"text", false, 0x00, 0x07 << 3, 0, 0, 0, "VDG TEXT/SG4  @$0E00  CSS0"},
      {"text css", false, 0x08, 0, 0, 0, 0, "VDG TEXT/SG4  @$0400  CSS1"},
      {"sam graphics", false, 0x00, 0x07 << 3 | 4, 0, 0, 0, "VDG PMODE1 128x96x4 @$0E00 CSS0"},
      {"coco3 text", true, 0x00, 0, 0x00, 0, 0, "GIME VDG TEXT/SG4 @$10400 CSS0"},
      {"coco3 vdg graphics", true, 0xF0, 0x07 << 3, 0x00, 0, 0, "GIME PMODE4 256x192x2 @$10E00"},
      {"gime graphics", true, 0, 0, 0x40, 0x80, 0x1E, "GIME GFX 320x192x16 @$1B000"},
      {"gime 640", true, 0, 0, 0x4C, 0x80, 0x14, "GIME GFX 640x192x2 @$1B000"},
      {"gime text", true, 0, 0, 0x40, 0x00, 0x15, "GIME TEXT 80x24 @$1B000"},
      {"gime text 32", true, 0, 0, 0x40, 0x00, 0x00, "GIME TEXT 32x24 @$1B000"},
      // The MMU off and a zero VMODE is not a GIME text screen; compatibility mode is no GIME mode.
      {"all zero", true, 0x00, 0, 0x00, 0x00, 0x15, "GIME VDG TEXT/SG4 @$10400 CSS0"},
      {"compat", true, 0x00, 0, 0xC0, 0x80, 0x1E, "GIME VDG TEXT/SG4 @$10400 CSS0"},
  };
  for (const auto& c : cases) {
    SamBits = c.sam;
    // The cast gives both branches a common type; two unrelated derived pointers would not convert
    // to each other.
    Rammer* r = c.coco3 ? static_cast<Rammer*>(c3.get()) : ram.get();
    // Offset 0x22 of the I/O page is $FF22. Going through IoPhys finds it on either machine.
    Poke(*r, r->IoPhys() + 0x22, c.pia1b);
    Poke(*c3, io + 0x90, c.init0);
    Poke(*c3, io + 0x98, c.vmode);
    Poke(*c3, io + 0x99, c.vres);
    // The two start registers hold 0x3600, and the GIME counts in units of 8 bytes: 0x3600 * 8 =
    // 0x1B000, the address in the GIME rows. The VDG rows ignore it.
    Poke(*c3, io + 0x9D, 0x36);
    Poke(*c3, io + 0x9E, 0x00);
    EXPECT_EQ(Coco2StatusLine(r), c.want) << c.what;
  }
  SamBits = 0;
  // With no mirror the line falls through to the VDG text form, with the base and CSS at their
  // defaults.
  EXPECT_EQ(Coco2StatusLine(nullptr), "VDG TEXT/SG4  @$0400  CSS0");
}

// Builds a text frame, clears the buffer and builds a graphics frame. Both are the same size, so
// neither the address nor the capacity of the storage may change.
TEST_F(Vdg, BuffersAreReused) {
  core::Bytes out;
  GetCoco2TextScreen(ram.get(), 0x0400, 0, out);
  // The builders append, so the caller has to clear between frames; clearing keeps the storage.
  out.clear();
  const uint8_t* data = out.data();
  const size_t capacity = out.capacity();
  GetCoco2GraphicsScreen(ram.get(), 0x0400, 7, 0, out);
  EXPECT_EQ(out.data(), data);
  EXPECT_EQ(out.capacity(), capacity);
  // Three bytes per pixel follow the header.
  EXPECT_EQ(out.size(), kBitmapHeaderBytes + 256 * 192 * 3);
}

// Golden frames: one text screen and one screen per graphics mode.
TEST_F(Vdg, GoldenText) {
  auto at = [&](int row, int col) { return 0x0400u + row * 32 + col; };
  for (int i = 0; i < 512; ++i) Poke(*ram, 0x0400 + i, 0x60);  // normal blanks
  // The 64 character codes fill two rows, and the 128 semigraphics codes further down fill four.
  // The rows left between the groups stay blank.
  for (int i = 0; i < 64; ++i) Poke(*ram, at(0, 0) + i, static_cast<uint8_t>(0x40 + i));  // normal
  for (int i = 0; i < 64; ++i) Poke(*ram, at(3, 0) + i, static_cast<uint8_t>(i));          // inverse
  for (int i = 0; i < 128; ++i) Poke(*ram, at(6, 0) + i, static_cast<uint8_t>(0x80 + i));  // SG4
  const char hello[] = "HELLO, WORLD!";
  // The low six bits of the ASCII code are the screen code, and bit 6 makes it normal video: a
  // space, 0x20, becomes 0x60.
  for (int i = 0; hello[i]; ++i) Poke(*ram, at(12, 2) + i, static_cast<uint8_t>((hello[i] & 0x3F) | 0x40));
  for (int i = 0; hello[i]; ++i) Poke(*ram, at(14, 2) + i, static_cast<uint8_t>(hello[i] & 0x3F));
  core::Bytes out;
  GetCoco2TextScreen(ram.get(), 0x0400, 0x00, out);
  ExpectGolden(out, "vdg_text");
}

TEST_F(Vdg, GoldenGraphicsModes) {
  const char* names[8] = {"vdg_cg1", "vdg_rg1", "vdg_cg2", "vdg_pmode0",
                          "vdg_pmode1", "vdg_pmode2", "vdg_pmode3", "vdg_pmode4"};
  for (int gm = 0; gm < 8; ++gm) {
    const VdgGraphicsMode& m = VdgGraphicsModes[gm];
    const int perLine = m.width * m.bitsPerPixel / 8;
    for (int s = 0; s < m.height; ++s) {
      for (int i = 0; i < perLine; ++i) {
        // Top half: four colour bands; bottom half: an XOR texture.
        const uint8_t bands[4] = {0x00, 0x55, 0xAA, 0xFF};
        // The band index i * 4 / perLine runs from 0 to 3 whatever the line length. At two bits
        // per pixel the band bytes are solid colours 0-3; at one bit 0x55 and 0xAA are alternating
        // pixels.
        const uint8_t v = s < m.height / 2 ? bands[i * 4 / perLine] : static_cast<uint8_t>(s ^ (i * 5));
        Poke(*ram, 0x0E00 + s * perLine + i, v);
      }
    }
    core::Bytes out;
    // Odd modes are the one-bit ones, so CSS is set for the two-colour modes and clear for the
    // four-colour modes.
    GetCoco2GraphicsScreen(ram.get(), 0x0E00, gm, gm & 1 ? 0x08 : 0x00, out);
    ExpectGolden(out, names[gm]);
  }
}

}  // namespace
