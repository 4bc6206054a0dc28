// For tests and benchmarks: OS-9 modules to place in a mirror image.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace os9test {

using ByteList = std::vector<uint8_t>;

#ifdef CORDEL_FIXTURES_DIR
// An OS-9 program module made by an assembler: "Hello", $34 bytes, CRC B4 6F 09.
inline ByteList HelloModule() {
  std::ifstream in(std::filesystem::path(CORDEL_FIXTURES_DIR) / "asm" / "hellomod.mod", std::ios::binary);
  return ByteList(std::istreambuf_iterator<char>(in), {});
}
inline constexpr const char* kHelloId = "hello.0034b46f09";
#endif

// A module header with a valid parity, its name right after the header and
// the CRC bytes at the end; the body is zeros.
inline ByteList MakeModule(uint32_t size, const std::string& name, uint8_t crc0, uint8_t crc1, uint8_t crc2) {
  ByteList m(size, 0);
  m[0] = 0x87;
  m[1] = 0xCD;
  m[2] = size >> 8;
  m[3] = size & 0xFF;
  m[4] = 0x00;
  m[5] = 0x0D;
  m[6] = 0x11;
  m[7] = 0x81;
  uint8_t parity = 0;
  for (int i = 0; i < 8; ++i) parity ^= m[i];
  m[8] = ~parity;
  for (size_t i = 0; i < name.size(); ++i) m[0x0D + i] = name[i];
  m[0x0D + name.size() - 1] |= 0x80;
  m[size - 3] = crc0;
  m[size - 2] = crc1;
  m[size - 1] = crc2;
  return m;
}

}  // namespace os9test
