/*
 * Builds a frame as a run of drawing commands appended to one buffer: background, guest screen,
 * then status text. Later commands paint over earlier ones, so the background must come first. The
 * guest screen is drawn by the first mode that matches, GIME graphics, GIME text, then the VDG
 * modes.
 */
#include "web/web_frame.h"

#include "base/logging.h"
#include "base/options.h"
#include "mirror/ram.h"
#include "screen/draw_ops.h"
#include "screen/gime.h"
#include "screen/live_sync.h"
#include "screen/vdg.h"

namespace {

constexpr std::string_view kKeyLegend = "Esc:BREAK  F1/Home:CLEAR  Shift+0:Case";
constexpr size_t kMaxStatusBytes = 42;

}  // namespace

void AppendScreenForWebsocket(Rammer* ram, core::Bytes& out) {
  if (!ram) return;
  if (IsGimeGraphics(ram)) return GetHscreenScreen(ram, out);
  if (IsGimeText(ram)) return GetGimeTextScreen(ram, out);
  const uint32_t sam = SamBits.load();
  const uint32_t base = Coco2ScreenBase(sam);
  const VideoMode mode = Coco2ActiveVideoMode(ram);
  const uint8_t b = Pia1OutB(ram);
  if (RAM_VERBOSE) Logf("SAM V=%d gm=%d addr=$%04x P1B=$%02x", sam & 7, mode.gm, base, b);
  SyncLiveScreenRam(coco2VideoPhysAddr(ram, base), mode.size);
  // A negative gm means text; zero and up is a graphics mode, passed on to the drawing.
  if (mode.gm < 0) {
    GetCoco2TextScreen(ram, base, b, out);
  } else {
    GetCoco2GraphicsScreen(ram, base, mode.gm, b, out);
  }
}

core::Bytes GetScreenForWebsocket() {
  core::Bytes out;
  // The local pointer keeps the mirror alive while it is drawn, even if the_ram is replaced
  // meanwhile.
  auto ram = the_ram.load();
  AppendScreenForWebsocket(ram.get(), out);
  return out;
}

void AppendFrameBackground(core::Bytes& out) {
  // The bar fills rows 200 to 249, under the 320 by 200 screen area; the status text at 222 and
  // 240 lands on it.
  AppendSetColor(out, 36, 40, 36);
  AppendFillRect(out, 0, 200, 320, 50);
  AppendSetColor(out, 0, 0, 0);
  AppendFillRect(out, 0, 0, 320, 200);
}

void AppendFrameStatus(core::Bytes& out, std::string_view statusLine) {
  std::string_view s = statusLine.substr(0, kMaxStatusBytes);
  if (s.empty()) return;
  AppendSetColor(out, 160, 230, 160);
  AppendText(out, 10, 222, s);
  AppendSetColor(out, 160, 165, 160);
  AppendText(out, 10, 240, kKeyLegend);
}

void BuildWebFrame(Rammer* ram, core::Bytes& out) {
  out.clear();
  AppendFrameBackground(out);
  AppendScreenForWebsocket(ram, out);
  AppendFrameStatus(out, Coco2StatusLine(ram));
}
