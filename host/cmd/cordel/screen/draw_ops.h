// Drawing commands of the web console's screen messages: an opcode byte,
// then its operands, 16-bit numbers little-endian.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/format.h"
#include "screen/colors.h"

enum DrawOp : uint8_t {
  OpClear = 1,
  OpLine = 2,
  OpText = 3,
  OpSetColor = 4,
  OpFillRect = 5,
  OpBitmap = 6,
};

// Header bytes of an OpBitmap command: the opcode and four 16-bit numbers.
inline constexpr size_t kBitmapHeaderBytes = 9;

void AppendU16(core::Bytes& out, uint16_t v);
void AppendClear(core::Bytes& out);
void AppendLine(core::Bytes& out, uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2);
// The count is one byte, so text beyond 255 bytes is cut there.
void AppendText(core::Bytes& out, uint16_t x, uint16_t y, std::string_view text);
void AppendSetColor(core::Bytes& out, uint8_t r, uint8_t g, uint8_t b);
void AppendFillRect(core::Bytes& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h);

// Writes the pixels of one OpBitmap command in order, row by row. Append
// grows out by the whole command at once, so a buffer kept from frame to
// frame is not reallocated.
class BitmapWriter {
 public:
  BitmapWriter(core::Bytes& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h);
  void Put(Rgb c) {
    p_[0] = c.r;
    p_[1] = c.g;
    p_[2] = c.b;
    p_ += 3;
  }
  // The same colour n times.
  void Fill(Rgb c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  // Repeats the last n pixels written (a row drawn again below itself).
  void RepeatLast(size_t n);
  // Pixels not written yet; a finished bitmap has none.
  size_t Left() const { return static_cast<size_t>(end_ - p_) / 3; }

 private:
  uint8_t* p_;
  uint8_t* end_;
};
