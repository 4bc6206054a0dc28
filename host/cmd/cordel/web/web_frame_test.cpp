/*
 * Checks the frame's exact bytes against commands spelled out by hand, so a change in the encoding
 * or the order of commands shows up here. StatusOps builds the expected tail from TextOp, and the
 * cases cover no mirror, an overlong or empty status line, and a full text screen.
 */
#include "web/web_frame.h"

#include <gtest/gtest.h>

#include "mirror/coco1_ram.h"
#include "mirror/ram.h"

namespace {

// The background commands, written out by hand.
const core::Bytes kBackground = {4, 36, 40, 36, 5, 0, 0, 200, 0, 64, 1, 50, 0,
                                 4, 0,  0,  0,  5, 0, 0, 0,   0, 64, 1, 200, 0};

// Text is 3, x and y with the low byte first, a length byte, then the characters: x 10 and y 222
// give 3, 10, 0, 222, 0.
core::Bytes TextOp(uint16_t x, uint16_t y, std::string_view s) {
  core::Bytes b = {3, static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(y),
                   static_cast<uint8_t>(y >> 8), static_cast<uint8_t>(s.size())};
  b.insert(b.end(), s.begin(), s.end());
  return b;
}

core::Bytes StatusOps(std::string_view s) {
  core::Bytes b = {4, 160, 230, 160};
  core::Bytes t = TextOp(10, 222, s);
  b.insert(b.end(), t.begin(), t.end());
  b.insert(b.end(), {4, 160, 165, 160});
  t = TextOp(10, 240, "Esc:BREAK  F1/Home:CLEAR  Shift+0:Case");
  b.insert(b.end(), t.begin(), t.end());
  return b;
}

TEST(WebFrame, WithoutAMirrorOnlyBackgroundAndStatus) {
  SamBits.store(0);
  // The old bytes must be gone from the result, as a frame starts by clearing its buffer.
  core::Bytes out = {9, 9, 9};  // a buffer from an earlier frame
  BuildWebFrame(nullptr, out);
  core::Bytes want = kBackground;
  core::Bytes status = StatusOps("VDG TEXT/SG4  @$0400  CSS0");
  want.insert(want.end(), status.begin(), status.end());
  EXPECT_EQ(out, want);
  the_ram.store(nullptr);
  EXPECT_TRUE(GetScreenForWebsocket().empty());
}

TEST(WebFrame, TheStatusLineIsCutAt42Bytes) {
  const std::string longLine(50, 'S');
  core::Bytes out;
  AppendFrameStatus(out, longLine);
  EXPECT_EQ(out, StatusOps(longLine.substr(0, 42)));
  out.clear();
  AppendFrameStatus(out, "");
  EXPECT_TRUE(out.empty());
}

TEST(WebFrame, AVdgTextScreenSitsBetweenBackgroundAndStatus) {
  SamBits.store(0);
  auto ram = std::make_shared<Coco1Ram>();
  TrackRam a = ram->GetTrackRam();
  // Fills the 512 cells from $0400, the address the status line below reports for SAM bits of 0.
  for (int i = 0; i < 512; ++i) StoreByte(a[0x400 + i], 0x60);  // blank, normal video
  core::Bytes out;
  BuildWebFrame(ram.get(), out);
  const size_t bitmap = kBackground.size();
  // The picture is a 9-byte header and 256 * 192 * 3 = 147456 colour bytes. Checking the size
  // first keeps the slices below inside the buffer.
  ASSERT_GT(out.size(), bitmap + 9 + 256 * 192 * 3);
  EXPECT_EQ(core::Bytes(out.begin(), out.begin() + bitmap), kBackground);
  // Placed at 32, 4 with size 256 by 192, which centres it in the 320 by 200 area: (320 - 256) / 2
  // = 32 and (200 - 192) / 2 = 4.
  EXPECT_EQ(core::Bytes(out.begin() + bitmap, out.begin() + bitmap + 9),
            (core::Bytes{6, 32, 0, 4, 0, 0, 1, 192, 0}));
  // A blank in normal video is all bright: the VDG green.
  EXPECT_EQ(core::Bytes(out.begin() + bitmap + 9, out.begin() + bitmap + 12), (core::Bytes{0x32, 0xC8, 0x32}));
  core::Bytes status = StatusOps("VDG TEXT/SG4  @$0400  CSS0");
  EXPECT_EQ(core::Bytes(out.begin() + bitmap + 9 + 256 * 192 * 3, out.end()), status);
}

}  // namespace
