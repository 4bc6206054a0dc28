/*
 * Serialises drawing commands onto the end of a byte buffer. Short commands are pushed byte by
 * byte, while a bitmap reserves its full size first and is then filled through raw pointers.
 */
#include "screen/draw_ops.h"

#include <algorithm>
#include <cstring>

void AppendU16(core::Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void AppendClear(core::Bytes& out) { out.push_back(OpClear); }

void AppendLine(core::Bytes& out, uint16_t x1, uint16_t y1, uint16_t x2, uint16_t y2) {
  out.push_back(OpLine);
  for (uint16_t v : {x1, y1, x2, y2}) AppendU16(out, v);
}

void AppendText(core::Bytes& out, uint16_t x, uint16_t y, std::string_view text) {
  // Cut before the count is written, so the count byte and the text that follows agree.
  text = text.substr(0, std::min<size_t>(text.size(), 255));
  out.push_back(OpText);
  AppendU16(out, x);
  AppendU16(out, y);
  out.push_back(static_cast<uint8_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}

void AppendSetColor(core::Bytes& out, uint8_t r, uint8_t g, uint8_t b) {
  out.push_back(OpSetColor);
  out.push_back(r);
  out.push_back(g);
  out.push_back(b);
}

void AppendFillRect(core::Bytes& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  out.push_back(OpFillRect);
  for (uint16_t v : {x, y, w, h}) AppendU16(out, v);
}

// The writer keeps pointers into out, so nothing may be appended to out until the pixels are
// written.
BitmapWriter::BitmapWriter(core::Bytes& out, uint16_t x, uint16_t y, uint16_t w, uint16_t h) {
  const size_t start = out.size();
  // Widened to size_t first, as 65535 * 65535 would overflow an int.
  const size_t pixels = size_t{w} * h * 3;
  out.resize(start + kBitmapHeaderBytes + pixels);
  uint8_t* q = out.data() + start;
  *q++ = OpBitmap;
  for (uint16_t v : {x, y, w, h}) {
    *q++ = static_cast<uint8_t>(v);
    *q++ = static_cast<uint8_t>(v >> 8);
  }
  p_ = q;
  end_ = q + pixels;
}

void BitmapWriter::RepeatLast(size_t n) {
  // Limited to the space left, so it cannot run past the bitmap.
  const size_t bytes = std::min(n, Left()) * 3;
  std::memcpy(p_, p_ - bytes, bytes);
  p_ += bytes;
}
