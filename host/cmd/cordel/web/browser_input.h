// Browser input: the JSON events the page sends, and the key mapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "web/web_config.h"

struct InputEvent {
  std::string Type;
  std::string Key;
  int X = 0, Y = 0;
  bool Ctrl = false, Shift = false, Alt = false;
};

// Key flags passed to the key callback.
inline constexpr uint32_t kKeyFlagShift = 1, kKeyFlagCtrl = 2, kKeyFlagAlt = 4;

// nullopt for a message that is not such an object.
std::optional<InputEvent> ParseInputEvent(std::string_view text);

// The "KEY:" line of a keydown, with the key name made safe for a terminal.
std::string KeyLine(const InputEvent& ev);

// Acts on one event: the KEY line and the key callback, or a mouse callback.
void HandleInputEvent(const InputEvent& ev, const WebConsoleConfig& config);

// The console key code of a browser key (0: no key).
uint8_t KeystrokeValue(uint32_t flags, const std::string& key);
