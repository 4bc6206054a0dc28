// A virtual drive: what the DriveWire sector requests read and write.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace gloamer {

constexpr size_t sectorSize = 256;
using Sector = std::array<uint8_t, sectorSize>;

// Sector-layer result codes (OS-9 error numbers).
constexpr uint8_t codeOK = 0;
constexpr uint8_t codeEOF = 211;
constexpr uint8_t codeCRC = 243;
constexpr uint8_t codeRead = 244;
constexpr uint8_t codeWrite = 245;
constexpr uint8_t codeNotReady = 246;

struct SectorRead {
  Sector data{};
  uint8_t code = codeOK;
};

// Implementations must stand a Close on another task while a sector call
// runs (the server's Close at shutdown): the call then fails with its code.
class mountedDisk {
 public:
  virtual ~mountedDisk() = default;
  // Idempotent.
  virtual void Close() = 0;
  // LSN n lies at byte n * 256 of the image.
  virtual SectorRead ReadSector(uint32_t lsn) = 0;
  virtual uint8_t WriteSector(uint32_t lsn, std::span<const uint8_t, sectorSize> data) = 0;
};

}  // namespace gloamer
