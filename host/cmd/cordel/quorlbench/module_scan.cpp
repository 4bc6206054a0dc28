/*
 * Finds OS-9 modules in a memory image by trying every offset up to a limit for a module header. A
 * candidate must pass the checks on sync bytes, size, name offset, header parity and name before
 * it is recorded, in order of address.
 */
#include "quorlbench/module_scan.h"

#include <algorithm>

#include "core/format.h"
#include "os9/os9_modules.h"

namespace {

// Headers are not looked for past this offset.
constexpr uint64_t kScanLimit = 65272;

uint32_t be16(std::span<const uint8_t> b, uint64_t i) { return static_cast<uint32_t>(b[i] << 8 | b[i + 1]); }

// The name at [start, end): low 7 bits of each byte up to the first with bit
// 7 set; empty when a character is not printable.
std::string moduleName(std::span<const uint8_t> b, uint64_t start, uint64_t end) {
  // If no byte has bit 7 set, the name runs to the end of the module.
  std::string name;
  for (uint64_t j = start; j < end; ++j) {
    char c = static_cast<char>(b[j] & 0x7F);
    if (c < 0x20 || c > 0x7E) return "";
    name.push_back(c);
    if (b[j] & 0x80) break;
  }
  return name;
}

}  // namespace

std::vector<QbScannedModule> ScanImageForOs9Modules(std::span<const uint8_t> image) {
  std::vector<QbScannedModule> found;
  const uint64_t len = image.size();
  if (len < 16) return found;
  // Stopping nine short of the end keeps the header reads within the image; the length check above
  // keeps the subtraction from going below zero.
  const uint64_t limit = std::min<uint64_t>(len - 9, kScanLimit);
  for (uint64_t i = 0; i < limit; ++i) {
    if (image[i] != 0x87 || image[i + 1] != 0xCD) continue;
    const uint64_t size = be16(image, i + 2);
    const uint64_t nameOff = be16(image, i + 4);
    if (size < 9 || i + size > len || nameOff >= size) continue;
    uint8_t parity = 0;
    for (uint64_t j = i; j < i + 9; ++j) parity ^= image[j];
    // The nine header bytes, sync included, must XOR to 0xFF.
    if (parity != 0xFF) continue;
    std::string name = moduleName(image, i + nameOff, i + size);
    if (name.empty()) continue;
    const uint64_t end = i + size;
    QbScannedModule m;
    // The CRC is the module's last three bytes, highest first.
    m.Crc = static_cast<uint32_t>(image[end - 3]) << 16 | static_cast<uint32_t>(image[end - 2]) << 8 | image[end - 1];
    m.CrcHex = core::Format("%06X", m.Crc);
    m.FullName = ModuleIdText(name, static_cast<uint32_t>(size), image[end - 3], image[end - 2], image[end - 1]);
    // Moved only now, because the full name above is still built from it.
    m.Name = std::move(name);
    m.BaseAddr = static_cast<uint16_t>(i);
    m.Size = static_cast<uint16_t>(size);
    found.push_back(std::move(m));
  }
  return found;
}
