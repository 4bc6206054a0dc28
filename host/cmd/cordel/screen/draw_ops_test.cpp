/*
 * Compares the exact bytes of the drawing commands, including the cut of long text and the bitmap
 * writer's fill and row repeat. The expected arrays spell out the wire format, so a changed opcode
 * or operand order shows up here.
 */
#include "screen/draw_ops.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(DrawOps, CommandBytes) {
  const struct {
    const char* what;
    void (*append)(core::Bytes&);
    core::Bytes want;
  } cases[] = {
      {"clear", [](core::Bytes& o) { AppendClear(o); }, {1}},
      {"line", [](core::Bytes& o) { AppendLine(o, 1, 0x0203, 320, 0xFFFF); }, {2, 1, 0, 3, 2, 0x40, 1, 0xFF, 0xFF}},
      {"text", [](core::Bytes& o) { AppendText(o, 10, 222, "Hi"); }, {3, 10, 0, 222, 0, 2, 'H', 'i'}},
      {"colour", [](core::Bytes& o) { AppendSetColor(o, 36, 40, 36); }, {4, 36, 40, 36}},
      {"rect", [](core::Bytes& o) { AppendFillRect(o, 0, 200, 320, 50); }, {5, 0, 0, 200, 0, 0x40, 1, 50, 0}},
      {"bitmap", [](core::Bytes& o) {
         BitmapWriter w(o, 32, 4, 2, 1);
         w.Put({1, 2, 3});
         w.Put({4, 5, 6});
       }, {6, 32, 0, 4, 0, 2, 0, 1, 0, 1, 2, 3, 4, 5, 6}},
  };
  for (const auto& c : cases) {
    // The byte already present must survive in front of the command.
    core::Bytes out = {0xEE};  // commands append
    c.append(out);
    core::Bytes want = {0xEE};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(out, want) << c.what;
  }
}

TEST(DrawOps, TextBeyond255BytesIsCut) {
  core::Bytes out;
  AppendText(out, 0, 0, std::string(300, 'x'));
  // Six bytes come before the text: opcode, two 16-bit coordinates and the count.
  ASSERT_EQ(out.size(), 6u + 255);
  EXPECT_EQ(out[5], 255);
}

TEST(DrawOps, BitmapRowsRepeatAndFill) {
  core::Bytes out;
  BitmapWriter w(out, 0, 0, 3, 2);
  EXPECT_EQ(w.Left(), 6u);
  w.Fill({9, 9, 9}, 2);
  w.Put({7, 7, 7});
  w.RepeatLast(3);
  EXPECT_EQ(w.Left(), 0u);
  // With no pixels left the count is clamped to 0, so the output stays the same.
  w.RepeatLast(3);  // nothing left to write
  EXPECT_EQ(out, (core::Bytes{6, 0, 0, 0, 0, 3, 0, 2, 0, 9, 9, 9, 9, 9, 9, 7, 7, 7, 9, 9, 9, 9, 9, 9, 7, 7, 7}));
}

}  // namespace
