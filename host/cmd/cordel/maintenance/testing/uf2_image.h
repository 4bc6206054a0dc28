// UF2 images for the tests: whole blocks as a build writes them, and single
// blocks to take apart.
#pragma once

#include <cstdint>
#include <string>

namespace uf2test {

constexpr uint32_t kRp2040Family = 0xE48BFF56;
constexpr uint32_t kAbsoluteFamily = 0xE48BFF57;
constexpr uint32_t kDataFamily = 0xE48BFF58;
constexpr uint32_t kRp2350ArmFamily = 0xE48BFF59;
constexpr uint32_t kRiscVFamily = 0xE48BFF5A;
constexpr uint32_t kArmNsFamily = 0xE48BFF5B;
constexpr uint32_t kNotMainFlash = 0x1;
constexpr uint32_t kFamilyIdPresent = 0x2000;
constexpr uint32_t kExtensionTagsPresent = 0x8000;
constexpr uint32_t kIgnoreBlockTag = 0x9957E304;  // 4 bytes long, type 0x9957E3

inline void PutLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// One 512-byte block: magic numbers, header, 256 bytes of payload.
inline std::string Uf2Block(uint32_t blockNo, uint32_t count, uint32_t family = kRp2350ArmFamily,
                            uint32_t flags = kFamilyIdPresent) {
  std::string b(512, '\0');
  const uint32_t head[] = {0x0A324655, 0x9E5D5157, flags, 0x10000000 + 256 * blockNo, 256, blockNo, count, family};
  for (size_t i = 0; i < 8; ++i) PutLe32(b, 4 * i, head[i]);
  for (size_t i = 0; i < 256; ++i) b[32 + i] = static_cast<char>(blockNo + i);
  PutLe32(b, 508, 0x0AB16F30);
  return b;
}

// A whole image of count blocks of one family, in order.
inline std::string Uf2Image(uint32_t count, uint32_t family = kRp2350ArmFamily) {
  std::string out;
  for (uint32_t n = 0; n < count; ++n) out += Uf2Block(n, count, family);
  return out;
}

// The block the RP2350's image tools put first for the chip's errata E10:
// block 0 of 2 of the absolute family at 0x10FFFF00, 256 payload bytes of
// 0xEF, then the ignore-block extension tag. Its block 1 never comes.
inline std::string Rp2350ErrataBlock() {
  std::string b = Uf2Block(0, 2, kAbsoluteFamily, kFamilyIdPresent | kExtensionTagsPresent);
  PutLe32(b, 12, 0x10FFFF00);
  for (size_t i = 0; i < 256; ++i) b[32 + i] = '\xEF';
  PutLe32(b, 32 + 256, kIgnoreBlockTag);
  return b;
}

}  // namespace uf2test
