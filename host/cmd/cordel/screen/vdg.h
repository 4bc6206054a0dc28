// The SAM/VDG screens of a CoCo 1/2, or of a CoCo 3 in its compatible modes:
// the mode in use, the 32x16 text/semigraphics screen, the eight graphics
// modes and the one-line mode description.
//
// Each takes the mirror to read (loaded once per frame; may be null) and the
// frame builders append one OpBitmap command to out, so a buffer kept from
// frame to frame is not reallocated.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/format.h"

class Rammer;

// gm of the text/semigraphics screen.
inline constexpr int kVdgTextMode = -1;
inline constexpr int kVdgTextBytes = 512;

struct VdgGraphicsMode {
  int width, height, bitsPerPixel, bytes;
  const char* name;
};
// Indexed by gm, the VDG's GM2-GM0.
extern const std::array<VdgGraphicsMode, 8> VdgGraphicsModes;

struct VideoMode {
  int gm;    // kVdgTextMode or 0-7
  int size;  // bytes of video memory
  bool operator==(const VideoMode&) const = default;
};

// The VDG control byte (PIA1 port B): the live sync's copy while it has one,
// else the mirror's $FF22, else 0.
uint8_t Pia1OutB(Rammer* ram);
// The SAM display offset: F0-F6 of samBits x 512, or $0400 when they are 0.
uint32_t Coco2ScreenBase(uint32_t samBits);
// Where a SAM address lies in the mirror, and the byte there.
uint32_t coco2VideoPhysAddr(Rammer* ram, uint32_t samAddr);
uint8_t coco2VideoPeek1(Rammer* ram, uint32_t samAddr);
VideoMode Coco2ActiveVideoMode(Rammer* ram);

// 256x192 at (32, 4).
void GetCoco2TextScreen(Rammer* ram, uint32_t base, uint8_t pia1b, core::Bytes& out);
void GetCoco2GraphicsScreen(Rammer* ram, uint32_t base, int gm, uint8_t pia1b, core::Bytes& out);

// The mode line shown under the picture, GIME modes included.
std::string Coco2StatusLine(Rammer* ram);

// A screen byte as the ASCII character it shows ('#' or ' ' for semigraphics).
char decodeVdgByte(uint8_t b);
