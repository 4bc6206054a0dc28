// UF2 images for the tests: whole blocks as a build writes them, and single
// blocks to take apart.
#pragma once

#include <cstdint>
#include <string>

namespace uf2test {

constexpr uint32_t kRp2350ArmFamily = 0xE48BFF59;
constexpr uint32_t kFamilyIdPresent = 0x2000;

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
inline std::string Uf2Image(uint32_t count) {
  std::string out;
  for (uint32_t n = 0; n < count; ++n) out += Uf2Block(n, count);
  return out;
}

}  // namespace uf2test
