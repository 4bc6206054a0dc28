// The adapter settings that outlive a board session ("config.json").
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace gloamer {

constexpr int maxHostSlots = 8;
constexpr int hostSlotSize = 32;
constexpr int maxDeviceSlots = 4;
constexpr int deviceSlotSize = 38;
constexpr int maxAppKeyLen = 64;
constexpr uint8_t invalidHostSlot = 255;
constexpr uint8_t diskModeRead = 1;
constexpr uint8_t diskModeWrite = 2;
constexpr uint8_t diskModeMounted = 0x40;

struct deviceSlotState {
  uint8_t HostSlot = invalidHostSlot;
  uint8_t Mode = 0;
  std::string Filename;
};

struct persistedConfig {
  std::string SSID = "simulated";
  std::string Password;
  std::array<std::string, maxHostSlots> HostSlots;
  std::array<deviceSlotState, maxDeviceSlots> DeviceSlots;
};

// The record as "config.json" holds it: two-space indent, no trailing newline.
std::string encodeConfig(const persistedConfig& c);
// Fills c from text over the given defaults; false (c untouched) when the
// text is not a valid record.
bool decodeConfig(std::string_view text, persistedConfig& c);

}  // namespace gloamer
