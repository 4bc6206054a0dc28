#include "web/web_frame.h"

#include <algorithm>
#include <string>

namespace {

void Put16(core::Bytes& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

void SetColor(core::Bytes& out, uint8_t r, uint8_t g, uint8_t b) { out.insert(out.end(), {4, r, g, b}); }

void FillRect(core::Bytes& out, int x, int y, int w, int h) {
  out.push_back(5);
  Put16(out, x);
  Put16(out, y);
  Put16(out, w);
  Put16(out, h);
}

void Text(core::Bytes& out, int x, int y, std::string_view s) {
  s = s.substr(0, 255);
  out.push_back(3);
  Put16(out, x);
  Put16(out, y);
  out.push_back(static_cast<uint8_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

constexpr std::string_view kKeyHelp = "Esc:BREAK  F1/Home:CLEAR  Shift+0:Case";

}  // namespace

core::Bytes ComposeWebFrame(const core::Bytes& screen, std::string_view statusLine) {
  core::Bytes out;
  out.reserve(screen.size() + 128);
  SetColor(out, 36, 40, 36);
  FillRect(out, 0, 200, 320, 50);
  SetColor(out, 0, 0, 0);
  FillRect(out, 0, 0, 320, 200);
  out.insert(out.end(), screen.begin(), screen.end());
  std::string_view s = statusLine.substr(0, 42);
  if (!s.empty()) {
    SetColor(out, 160, 230, 160);
    Text(out, 10, 222, s);
    SetColor(out, 160, 165, 160);
    Text(out, 10, 240, kKeyHelp);
  }
  return out;
}

core::Bytes GetScreenForWebsocket() { return {}; }

core::Bytes BuildWebFrame() { return ComposeWebFrame(GetScreenForWebsocket(), ""); }
