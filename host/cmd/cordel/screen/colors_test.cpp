/*
 * Checks the colour conversion against fixed values, then pokes palette registers straight into
 * mirror memory to see when the two palette readers use them and when they fall back.
 */
#include "screen/colors.h"

#include <gtest/gtest.h>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"

namespace {

TEST(Colors, Coco3ColorToRGBA) {
  const struct {
    uint8_t code;
    Rgba want;
  } cases[] = {
      // The fixed table.
      {0, {0, 0, 0, 255}},         {7, {220, 50, 50, 255}},     {9, {200, 50, 200, 255}},
      {45, {200, 50, 200, 255}},   {11, {50, 80, 220, 255}},    {18, {50, 200, 50, 255}},
      {27, {50, 200, 200, 255}},   {31, {50, 200, 200, 255}},   {36, {220, 220, 50, 255}},
      {54, {220, 220, 50, 255}},   {38, {240, 140, 40, 255}},   {63, {240, 240, 240, 255}},
      // The RGB layout: R from bits 5 and 2, G from 4 and 1, B from 3 and 0.
      {0x05, {85, 0, 85, 255}},    {0x30, {170, 170, 0, 255}},  {0x01, {0, 0, 85, 255}},
      {0x08, {0, 0, 170, 255}},    {0x3E, {255, 255, 170, 255}}, {0x24 ^ 0x20, {85, 0, 0, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(coco3ColorToRGBA(c.code), c.want) << int(c.code);
}

TEST(Colors, CompatPaletteOnlyForACoco3MirrorWithUnequalRegisters) {
  auto c1 = std::make_shared<Coco1Ram>();
  // Puts a non-zero byte where a CoCo 3 would have its first register, to show that the mirror's
  // type decides and not its contents.
  StoreByte(c1->GetTrackRam()[0xFFB0], 18);
  CompatPalette p = coco3CompatPalette(c1.get());
  EXPECT_FALSE(p.use);
  EXPECT_EQ(p.colors[0], Rgb{});
  EXPECT_FALSE(coco3CompatPalette(nullptr).use);

  auto c3 = std::make_shared<Coco3Ram>();
  TrackRam t = c3->GetTrackRam();
  const uint32_t pal = c3->IoPhys() + 0xB0;
  // $52 and $12 differ only in bit 6, which the register read masks off, so both are code 18 and
  // the palette counts as equal.
  for (int i = 0; i < 16; ++i) StoreByte(t[pal + i], 0x52);  // equal in their low 6 bits
  StoreByte(t[pal + 5], 0x12);
  EXPECT_FALSE(coco3CompatPalette(c3.get()).use);
  // The last register is the one changed, so the comparison has to run through all sixteen.
  StoreByte(t[pal + 15], 63);
  p = coco3CompatPalette(c3.get());
  EXPECT_TRUE(p.use);
  EXPECT_EQ(p.colors[0], (Rgb{50, 200, 50}));
  EXPECT_EQ(p.colors[15], (Rgb{240, 240, 240}));
}

TEST(Colors, GimePaletteFallsBackToTheDefaultOnlyWhenAllRegistersAreZero) {
  auto c3 = std::make_shared<Coco3Ram>();
  Palette16 p = GimePalette(*c3);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p[i], defaultCoco3Palette[i].rgb()) << i;
  StoreByte(c3->GetTrackRam()[c3->IoPhys() + 0xB0], 0x12);
  p = GimePalette(*c3);
  EXPECT_EQ(p[0], (Rgb{50, 200, 50}));
  // One non-zero register is enough to turn the default palette off; the registers still at 0 then
  // show as black.
  for (int i = 1; i < 16; ++i) EXPECT_EQ(p[i], BlackRGB) << i;
}

}  // namespace
