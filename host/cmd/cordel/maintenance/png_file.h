// RGBA pictures and their PNG encoding, for the screen grabs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "screen/colors.h"

struct RgbaImage {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;  // rows top down, 4 bytes per pixel

  RgbaImage(int w, int h) : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4) {}
  void Set(int x, int y, Rgba c) {
    uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
    p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
  }
};

core::Result<core::Bytes> EncodePng(const RgbaImage& img);
