/*
 * Runs the module scan over images built in memory and checks what it reports. Some tests copy an
 * assembled module from a fixture file into 64K of zeros and compare its id, address, size and
 * CRC. The others make headers by hand, so that one rule at a time can be broken; these modules
 * get no computed CRC, and the scan is expected to find the good ones all the same.
 */
#include "quorlbench/module_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

std::vector<uint8_t> hellomod() {
  std::ifstream f(CORDEL_FIXTURES_DIR "/asm/hellomod.mod", std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}

// The copy has no bounds check, so each offset plus the module size must stay within 65536.
std::vector<uint8_t> imageWith(const std::vector<uint8_t>& mod, std::initializer_list<size_t> at) {
  std::vector<uint8_t> image(65536, 0);
  for (size_t a : at) std::copy(mod.begin(), mod.end(), image.begin() + a);
  return image;
}

TEST(ModuleScan, FindsTheAssembledModuleWithItsIdAndCrc) {
  auto mod = hellomod();
  // A fixture that can't be opened gives an empty vector, and the test stops here.
  ASSERT_EQ(mod.size(), 0x34u);
  auto found = ScanImageForOs9Modules(imageWith(mod, {0x2000}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "Hello");
  EXPECT_EQ(found[0].FullName, "hello.0034b46f09");
  EXPECT_EQ(found[0].BaseAddr, 0x2000);
  EXPECT_EQ(found[0].Size, 0x34);
  EXPECT_EQ(found[0].Crc, 0xB46F09u);
  EXPECT_EQ(found[0].CrcHex, "B46F09");
}

TEST(ModuleScan, TwoCopiesAreBothFound) {
  auto found = ScanImageForOs9Modules(imageWith(hellomod(), {0x1000, 0x3000}));
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].BaseAddr, 0x1000);
  EXPECT_EQ(found[1].BaseAddr, 0x3000);
}

// A hand-made header: size, name offset, name bytes; the parity made good.
std::vector<uint8_t> module(uint16_t size, uint16_t nameOff, std::vector<uint8_t> name) {
  // At least the header and the name, whatever size the header claims.
  std::vector<uint8_t> m(std::max<size_t>({size, 9, nameOff + name.size()}), 0);
  m[0] = 0x87;
  m[1] = 0xCD;
  m[2] = size >> 8;
  m[3] = size & 0xFF;
  m[4] = nameOff >> 8;
  m[5] = nameOff & 0xFF;
  std::copy(name.begin(), name.end(), m.begin() + nameOff);
  // Taken after the name is copied, since a name offset of 6 puts a name byte among the eight.
  // Size 0x20 with offset 0x0D gives 87^CD^20^0D = 67, so byte 8 becomes 98 and the nine bytes XOR
  // to FF.
  uint8_t p = 0;
  for (int i = 0; i < 8; ++i) p ^= m[i];
  m[8] = p ^ 0xFF;
  return m;
}

TEST(ModuleScan, HeaderAndNameRules) {
  struct Case {
    const char* what;
    std::vector<uint8_t> mod;
    size_t at;
    size_t count;
    const char* name;
  };
  auto badParity = module(0x20, 0x0D, {'A', 'b' | 0x80});
  badParity[8] ^= 1;
  const Case cases[] = {
      {"valid", module(0x20, 0x0D, {'A', 'b' | 0x80}), 0x100, 1, "Ab"},
      {"wrong parity", badParity, 0x100, 0, nullptr},
      {"name runs to the module end", module(0x12, 0x0D, {'a', 'b', 'c', 'd', 'e'}), 0x100, 1, "abcde"},
      {"unprintable name byte", module(0x20, 0x0D, {'a', 0x01, 'b' | 0x80}), 0x100, 0, nullptr},
      {"empty name", module(0x20, 0x0D, {}), 0x100, 0, nullptr},
      {"size below 9", module(0x08, 0x06, {'A' | 0x80}), 0x100, 0, nullptr},
      {"name offset past the module", module(0x20, 0x20, {}), 0x100, 0, nullptr},
      {"module past the image end", module(0x200, 0x0D, {'A' | 0x80}), 0xFEE0, 0, nullptr},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> image(65536, 0);
    // At 0xFEE0 just 0x120 bytes are left, so the 0x200-byte module is cut while its header still
    // claims the full size.
    std::copy_n(c.mod.begin(), std::min(c.mod.size(), image.size() - c.at), image.begin() + c.at);
    auto found = ScanImageForOs9Modules(image);
    ASSERT_EQ(found.size(), c.count) << c.what;
    if (c.name) {
      EXPECT_EQ(found[0].Name, c.name) << c.what;
    }
  }
}

TEST(ModuleScan, ShortImagesHoldNothing) {
  // An image as long as this 15-byte module yields nothing; one byte more is enough.
  auto mod = module(0x0F, 0x0D, {'A' | 0x80});
  EXPECT_TRUE(ScanImageForOs9Modules(std::vector<uint8_t>(mod.begin(), mod.begin() + 15)).empty());
  std::vector<uint8_t> sixteen(mod);
  sixteen.push_back(0);
  EXPECT_EQ(ScanImageForOs9Modules(sixteen).size(), 1u);
}

}  // namespace
