/*
 * Reads screen memory from a connected machine and writes it out as text or as a PNG file. Each
 * command parses its comma-separated argument, connects, fetches the bytes, converts them and ends
 * the process with a status. The parse functions do not fail: a missing or unusable field keeps
 * its default. The helpers whose names end in OrExit, like RequireRange, print a message and exit
 * with 1, so the code after them can assume success.
 */
#include "maintenance/screen_grabs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"
#include "maintenance/grabs.h"
#include "maintenance/png_file.h"
#include "maintenance/grab_output.h"
#include "screen/colors.h"
#include "screen/vdg.h"

namespace {

// Addresses and lengths are cast to int32_t for fetchRamRange, so a request has to end within that
// range.
constexpr int64_t kMaxRequest = INT32_MAX;
// First of the 16 palette registers of the CoCo 3, read in one request.
constexpr uint16_t kPaletteRegisters = 0xFFB0;

// The items of a comma-separated argument. A field that is missing or blank is not Present, so in
// "1,,3" the middle one takes its default. Num gives no value both for such a field and for one
// that parseNum rejects.
struct Parts {
  std::vector<std::string> items;
  explicit Parts(const std::string& arg) : items(core::Split(arg, ',')) {}
  size_t size() const { return items.size(); }
  bool Present(size_t i) const { return i < items.size() && !core::Trim(items[i]).empty(); }
  std::optional<int64_t> Num(size_t i) const { return Present(i) ? parseNum(items[i]) : std::nullopt; }
};

constexpr Rgba Opaque(uint8_t r, uint8_t g, uint8_t b) { return Rgba{r, g, b, 255}; }

constexpr Rgba kBlack = Opaque(0, 0, 0);
constexpr std::array<Rgba, 4> kPmodeSet0 = {Opaque(50, 200, 50), Opaque(220, 220, 50), Opaque(50, 80, 220),
                                            Opaque(200, 50, 50)};
constexpr std::array<Rgba, 4> kPmodeSet1 = {Opaque(220, 220, 220), Opaque(50, 200, 200), Opaque(200, 50, 200),
                                            Opaque(220, 140, 40)};
// Used when the palette registers cannot be read. It has 16 entries because a 4-bit pixel can
// select any of them.
constexpr std::array<Rgba, 16> kHscreenDefault = {
    Opaque(50, 200, 50),  Opaque(220, 220, 50),  Opaque(50, 80, 220), Opaque(220, 50, 50),
    Opaque(240, 240, 240), Opaque(50, 200, 200), Opaque(200, 50, 200), Opaque(240, 140, 40),
    Opaque(0, 0, 0),      Opaque(50, 200, 50),   Opaque(0, 0, 0),     Opaque(240, 240, 240),
    Opaque(0, 0, 0),      Opaque(50, 200, 50),   Opaque(0, 0, 0),     Opaque(240, 140, 40)};

// Whether length bytes from address can be asked for; otherwise the FAIL line and status 1.
void RequireRange(const std::string& tag, const std::string& what, int64_t address, int64_t length) {
  // Subtracting from the limit avoids the overflow that address + length could cause. The test
  // that address is not negative must come first for that to hold.
  if (address >= 0 && length >= 0 && address <= kMaxRequest && length <= kMaxRequest - address) return;
  core::WriteAll(2, core::Format("%s: FAIL: %s at address %d is out of range\n", tag, what, address));
  core::Exit(1);
}

core::Bytes FetchOrExit(const std::string& tag, ToPico& ch, int64_t address, int64_t length) {
  // The casts lose nothing as long as the caller has checked the range or passes small constants.
  auto data = fetchRamRange(ch, static_cast<int32_t>(address), static_cast<int32_t>(length),
                            oneShotReplyTimeout(kRamChunkTimeout));
  if (!data.ok()) {
    core::WriteAll(2, core::Format("%s: %v\n", tag, data.error()));
    core::Exit(1);
  }
  return std::move(data.value());
}

// Packed pixels, the leftmost in the high bits; bytes past the data are 0.
RgbaImage Unpack(const core::Bytes& data, int width, int height, int bits, std::span<const Rgba> palette) {
  RgbaImage img(width, height);
  // bits must divide 8, and the palette needs 1 << bits entries, since the mask lets through any
  // index below that. With 2 bits the shifts are 6, 4, 2 and 0, so the byte 0x1B gives the pixels
  // 0, 1, 2 and 3.
  const int perByte = 8 / bits;
  const size_t rowBytes = static_cast<size_t>(width * bits / 8);
  const uint8_t mask = static_cast<uint8_t>((1 << bits) - 1);
  for (int y = 0; y < height; ++y) {
    for (size_t c = 0; c < rowBytes; ++c) {
      const size_t at = static_cast<size_t>(y) * rowBytes + c;
      const uint8_t b = at < data.size() ? data[at] : 0;
      for (int k = 0; k < perByte; ++k) {
        const int shift = 8 - bits * (k + 1);
        img.Set(static_cast<int>(c) * perByte + k, y, palette[(b >> shift) & mask]);
      }
    }
  }
  return img;
}

void SavePngOrExit(const std::string& tag, const std::string& file, const RgbaImage& img) {
  auto png = EncodePng(img);
  bool atCreate = false;
  // One error variable stands for both steps. atCreate stays false when encoding failed, which
  // sends that case to the second message.
  core::Error err = png.ok() ? WriteGrabOutput(file, png.value(), &atCreate) : png.error();
  if (err && atCreate) {
    core::WriteAll(2, core::Format("%s: cannot create %s: %v\n", tag, file, err));
    core::Exit(1);
  }
  if (err) {
    core::WriteAll(2, core::Format("%s: cannot encode png: %v\n", tag, err));
    core::Exit(1);
  }
}

}  // namespace

TextGrabArgs parseJustGetTextArg(const std::string& arg) {
  Parts p(arg);
  TextGrabArgs a;
  if (p.Present(0)) {
    auto addr = p.Num(0);
    if (!addr) return a;  // an unreadable address discards the rest too
    // A negative address selects 1024; a blank one leaves the default of TextGrabArgs.
    a.address = *addr < 0 ? 1024 : *addr;
  }
  if (auto w = p.Num(1); w && *w >= 1) a.width = *w;
  if (auto h = p.Num(2); h && *h >= 1) a.height = *h;
  return a;
}

PmodeGrabArgs parseJustGetPmodeArg(const std::string& arg) {
  Parts p(arg);
  PmodeGrabArgs a;
  if (auto m = p.Num(0); m && *m >= 0 && *m <= 4) a.mode = *m;
  // Stays 1 when the page is blank, unreadable or negative. Page 2 then becomes address 3072,
  // while 3584 is above 15 and is used as it stands.
  int64_t page = 1;
  if (auto pg = p.Num(1); pg && *pg >= 0) page = *pg;
  if (auto cs = p.Num(2)) a.colorSet = *cs;
  // The default name contains the mode, so the mode has to be parsed before this.
  a.file = p.Present(3) ? core::Trim(p.items[3]) : core::Format("pmode%d.png", a.mode);
  // Small values are 1536-byte page numbers (page 0 is page 1); larger ones addresses.
  a.address = page > 15 ? page : std::max<int64_t>(page, 1) * 1536;
  return a;
}

HscreenGrabArgs parseJustGetHscreenArg(const std::string& arg) {
  Parts p(arg);
  HscreenGrabArgs a;
  // A single item may be a mode or a file name. "3" sets mode 3 and hscreen3.png; "shot.png" is
  // taken as the file and leaves the mode at its default, as does a number outside 1 to 4.
  if (p.size() == 1) {
    if (auto m = p.Num(0); m && *m >= 1 && *m <= 4) {
      a.mode = *m;
      a.file = core::Format("hscreen%d.png", a.mode);
    } else {
      a.file = p.Present(0) ? p.items[0] : "hscreen2.png";
    }
    return a;
  }
  if (auto m = p.Num(0); m && *m >= 1 && *m <= 4) a.mode = *m;
  a.file = p.Present(1) ? core::Trim(p.items[1]) : "hscreen2.png";
  return a;
}

void RunJustGetText(const std::string& args) {
  const std::string tag = "just-get-text";
  const TextGrabArgs a = parseJustGetTextArg(args);
  int64_t length = 0;
  // An overflowing product becomes -1, which RequireRange rejects. That check runs before the
  // connection is made, so a bad size ends the command without touching the device.
  if (__builtin_mul_overflow(a.width, a.height, &length)) length = -1;
  RequireRange(tag, core::Format("%dx%d characters", a.width, a.height), a.address, length);
  JustConnection c = justConnect(tag);
  const core::Bytes data = FetchOrExit(tag, *c.toPico, a.address, length);
  std::string out;
  for (int64_t row = 0; row < a.height; ++row) {
    for (int64_t col = 0; col < a.width; ++col) {
      const size_t at = static_cast<size_t>(row * a.width + col);
      // Positions beyond the fetched bytes print as spaces, which keeps the rows at full width.
      out += at < data.size() ? decodeVdgByte(data[at]) : ' ';
    }
    out += '\n';
    // Writes in pieces of about 64K, so a very large request does not build its whole text in
    // memory.
    if (out.size() >= 65536) core::WriteAll(1, out), out.clear();
  }
  core::WriteAll(1, out);
  core::Exit(0);
}

void RunJustGetPmode(const std::string& args) {
  const std::string tag = "just-get-pmode";
  const PmodeGrabArgs a = parseJustGetPmodeArg(args);
  struct Layout {
    int width, height, bits;
  };
  // Indexed by the mode, which the parser keeps within 0 to 4. Mode 0 takes 96 rows of 16 bytes,
  // 1536 in all; mode 4 takes 192 rows of 32 bytes, 6144.
  static constexpr Layout kLayouts[] = {{128, 96, 1}, {128, 96, 2}, {128, 192, 1}, {128, 192, 2}, {256, 192, 1}};
  const Layout l = kLayouts[a.mode];
  const int64_t length = static_cast<int64_t>(l.height) * (l.width * l.bits / 8);
  RequireRange(tag, core::Format("%d bytes", length), a.address, length);
  JustConnection c = justConnect(tag);
  int64_t address = a.address;
  core::Bytes data = FetchOrExit(tag, *c.toPico, address, length);
  auto blank = [](const core::Bytes& d) { return std::all_of(d.begin(), d.end(), [](uint8_t b) { return b == 0; }); };
  if (blank(data)) {
    // The page may lie in the other 64K bank.
    const int64_t other = address < 65536 ? address + 65536 : address - 65536;
    // Keeps the cast below in range when 65536 was added. Address 1536 has its counterpart at
    // 67072, and the other way round.
    if (other <= kMaxRequest - length) {
      auto again = fetchRamRange(*c.toPico, static_cast<int32_t>(other), static_cast<int32_t>(length),
                                 oneShotReplyTimeout(kRamChunkTimeout));
      // The second read is optional: if it fails or is blank too, the first data and address stay
      // and an all-zero picture is saved.
      if (again.ok() && !blank(again.value())) {
        data = std::move(again.value());
        address = other;
      }
    }
  }
  // Any color set other than 0 counts as the second one. One-bit modes use black and a single
  // colour instead of the four-colour set.
  const auto& set = a.colorSet == 0 ? kPmodeSet0 : kPmodeSet1;
  const std::array<Rgba, 2> twoColours = {kBlack, a.colorSet == 0 ? kPmodeSet0[0] : Opaque(200, 200, 200)};
  const RgbaImage img = l.bits == 1 ? Unpack(data, l.width, l.height, 1, twoColours)
                                    : Unpack(data, l.width, l.height, 2, set);
  SavePngOrExit(tag, a.file, img);
  core::WriteAll(GrabLinesFd(a.file), core::Format("%s: OK (saved %dx%d PMODE %d PNG to %s from 0x%04X, colorset=%d)\n", tag, l.width,
                                 l.height, a.mode, a.file, address, a.colorSet));
  core::Exit(0);
}

void RunJustGetHscreen(const std::string& args) {
  const std::string tag = "just-get-hscreen";
  const HscreenGrabArgs a = parseJustGetHscreenArg(args);
  struct Layout {
    int width, bits;
  };
  // Modes start at 1, hence the index a.mode - 1. With 192 rows, modes 1 and 3 need 15360 bytes
  // and modes 2 and 4 need 30720.
  static constexpr Layout kLayouts[] = {{320, 2}, {320, 4}, {640, 1}, {640, 2}};
  const Layout l = kLayouts[a.mode - 1];
  constexpr int kRows = 192;
  JustConnection c = justConnect(tag);
  const core::Bytes data = FetchOrExit(tag, *c.toPico, 0, static_cast<int64_t>(kRows) * (l.width * l.bits / 8));
  std::array<Rgba, 16> palette = kHscreenDefault;
  // A failed or short read is no error here; the default palette stays in use. The mask keeps the
  // six colour bits of a register.
  auto regs = fetchRamRange(*c.toPico, kPaletteRegisters, 16, oneShotReplyTimeout(kRamChunkTimeout));
  if (regs.ok() && regs.value().size() == 16) {
    for (size_t i = 0; i < 16; ++i) palette[i] = coco3ColorToRGBA(regs.value()[i] & 0x3F);
  }
  SavePngOrExit(tag, a.file, Unpack(data, l.width, kRows, l.bits, palette));
  core::WriteAll(GrabLinesFd(a.file), core::Format("%s: OK (saved %dx%d HSCREEN %d PNG to %s)\n", tag, l.width, kRows, a.mode, a.file));
  core::Exit(0);
}
