// The GIME's own screens on a CoCo 3: graphics (HSCREEN and the like) and
// 32/40/64/80-column text, each drawn as one OpBitmap command 320 wide.
// Like the VDG builders, they take the mirror (may be null) and append to out.
#pragma once

#include <cstdint>

#include "core/format.h"

class Rammer;

// The video registers and what follows from them.
struct GimeVideo {
  uint8_t vres = 0, hoff = 0;
  int bytesPerRow = 0;    // graphics
  int bitsPerPixel = 0;   // graphics
  int height = 0;         // graphics lines, capped at 200
  int columns = 0;        // text
  bool attributes = false;  // text
  uint32_t start = 0;     // physical address of video memory
};
GimeVideo ReadGimeVideo(Rammer& ram);

bool IsGimeGraphics(Rammer* ram);
bool IsGimeText(Rammer* ram);

// 320 x (192 or 200) at (0, 0).
void GetHscreenScreen(Rammer* ram, core::Bytes& out);
// 320 x 192 at (0, 0).
void GetGimeTextScreen(Rammer* ram, core::Bytes& out);
