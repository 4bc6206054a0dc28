/*
 * Turns a browser's JSON message into an InputEvent and acts on it. ParseInputEvent checks the
 * shape, then HandleInputEvent picks the action by Type: a keydown prints its KeyLine and calls
 * the key callback, while mouse events go straight to theirs. KeystrokeValue is a separate step
 * that maps a key name and its flags to a console code.
 */
#include "web/browser_input.h"

#include <array>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/logging.h"
#include "core/exit.h"

namespace {

// Valid UTF-8 with no control characters (C0, DEL or C1).
bool IsPlainText(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) return false;
      ++i;
      continue;
    }
    int n = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? 2 : c >= 0xC2 && c < 0xE0 ? 1 : -1;
    // A sequence cut short by the end of the string is refused here, before the loop below reads
    // s[i + k].
    if (n < 0 || i + n >= s.size()) return false;
    // The mask keeps the lead byte's payload bits: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For C3 A9 that gives 3, then 3 << 6 | 0x29 = 0xE9.
    uint32_t cp = c & (0x3F >> n);
    for (int k = 1; k <= n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Refuses code points written with more bytes than they need, those above 0x10FFFF, and
    // surrogates such as ED A0 80, which decodes to 0xD800.
    if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    // C1 controls arrive as two bytes, so they show up only after decoding: C2 9B is 0x9B.
    if (cp >= 0x80 && cp <= 0x9F) return false;
    i += n + 1;
  }
  return true;
}

// An absent or null field succeeds and leaves out at its default; a value of another JSON type
// fails. Nothing is converted, so "1" or 1.0 is no int.
template <class T>
bool Field(const nlohmann::json& j, const char* name, T& out) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number_integer()) return false;
  } else {
    if (!it->is_string()) return false;
  }
  out = it->template get<T>();
  return true;
}

}  // namespace

std::optional<InputEvent> ParseInputEvent(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value instead of a throw.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  InputEvent ev;
  if (!Field(j, "type", ev.Type) || !Field(j, "key", ev.Key) || !Field(j, "x", ev.X) || !Field(j, "y", ev.Y) ||
      !Field(j, "ctrl", ev.Ctrl) || !Field(j, "shift", ev.Shift) || !Field(j, "alt", ev.Alt)) {
    return std::nullopt;
  }
  return ev;
}

std::string KeyLine(const InputEvent& ev) {
  std::string prefix;
  if (ev.Ctrl) prefix += "CTRL+";
  if (ev.Alt) prefix += "ALT+";
  if (ev.Shift) prefix += "SHIFT+";
  // A browser must not write escape sequences to the user's terminal.
  std::string name = IsPlainText(ev.Key) ? ev.Key : Format("%q", ev.Key.substr(0, 64));
  return Format("KEY: %s%s\n", prefix, name);
}

void HandleInputEvent(const InputEvent& ev, const WebConsoleConfig& config) {
  if (ev.Type == "keydown") {
    uint32_t flags = (ev.Shift ? kKeyFlagShift : 0) | (ev.Ctrl ? kKeyFlagCtrl : 0) | (ev.Alt ? kKeyFlagAlt : 0);
    // The line is written before the callback runs. The callback receives the key as the browser
    // sent it, not the quoted form.
    std::string line = KeyLine(ev);
    core::WriteAll(1, line.data(), line.size());
    if (config.Key) config.Key(flags, ev.Key);
  } else if (ev.Type == "mousemove") {
    if (config.Move) config.Move(ev.X, ev.Y);
  } else if (ev.Type == "mousedown") {
    if (config.Down) config.Down(ev.X, ev.Y);
  } else if (ev.Type == "mouseup") {
    if (config.Up) config.Up(ev.X, ev.Y);
  }
}

uint8_t KeystrokeValue(uint32_t flags, const std::string& key) {
  // A one-byte key is its own code, whatever the flags: Shift is already in the letter ("A" is 65)
  // and Ctrl changes nothing. The size counts bytes, so an accented letter falls through to the
  // names.
  if (key.size() == 1) return static_cast<uint8_t>(key[0]);
  const bool shift = flags & kKeyFlagShift;
  static const std::array<std::pair<const char*, uint8_t>, 16> kPlain = {{
      {"F1", 12}, {"Home", 12}, {"Clear", 12}, {"Enter", 10}, {"Tab", 9}, {"Backspace", 8}, {"Delete", 127},
      {"ArrowLeft", 130}, {"ArrowRight", 131}, {"PageUp", 132}, {"PageDown", 133},
      {"Alt", 0}, {"Meta", 0}, {"Shift", 0}, {"Control", 0}, {"CapsLock", 0},
  }};
  // Shift gives these three keys the codes of others: Escape becomes Delete's 127, and the up and
  // down arrows become PageUp's 132 and PageDown's 133.
  if (key == "Escape") return shift ? 127 : 27;
  if (key == "ArrowUp") return shift ? 132 : 128;
  if (key == "ArrowDown") return shift ? 133 : 129;
  for (const auto& [name, code] : kPlain) {
    if (key == name) return code;
  }
  // Modifier keys pressed alone are in the table with code 0, so they return before this log call;
  // unlisted names reach it.
  Logf("KV?  [[[%x,%q]]]  ", flags, key);
  return 0;
}
