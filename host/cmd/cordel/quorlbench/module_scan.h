// The OS-9 modules of a lab core image.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// One module found in the image.
struct QbScannedModule {
  std::string Name;      // as stored, high bits cleared
  std::string FullName;  // module id: lower-case name, ".", size, CRC
  uint16_t BaseAddr = 0;
  uint16_t Size = 0;
  uint32_t Crc = 0;    // the 24-bit CRC of the module's last three bytes
  std::string CrcHex;  // those bytes, upper case
};

// Every module with a valid header parity and a printable name, in address
// order; a module inside another is found too.
std::vector<QbScannedModule> ScanImageForOs9Modules(std::span<const uint8_t> image);
