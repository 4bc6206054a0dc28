// For tests: one OpBitmap command as pixels, written as PNG and compared byte
// for byte with an expected image under tests/fixtures/screens/. With
// CORDEL_UPDATE_GOLDEN=1 the expected image is written instead.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/format.h"
#include "screen/colors.h"
#include "screen/draw_ops.h"

struct Bitmap {
  int x = 0, y = 0, w = 0, h = 0;
  // Rows from top to bottom, three bytes per pixel, without padding.
  std::vector<uint8_t> rgb;
  Rgb At(int px, int py) const {
    // In a 320-wide bitmap, pixel (1, 2) starts at byte (2 * 320 + 1) * 3 = 1923. An index past
    // the end throws, but a px beyond the width reads from a following row.
    const size_t i = (static_cast<size_t>(py) * w + px) * 3;
    return {rgb.at(i), rgb.at(i + 1), rgb.at(i + 2)};
  }
};

// The single OpBitmap command that cmd must hold, nothing before or after.
inline Bitmap ParseBitmap(const core::Bytes& cmd) {
  Bitmap b;
  EXPECT_GE(cmd.size(), kBitmapHeaderBytes);
  // EXPECT_GE does not stop the function, so this return keeps the header reads below in bounds.
  if (cmd.size() < kBitmapHeaderBytes) return b;
  EXPECT_EQ(cmd[0], OpBitmap);
  // Low byte first: 0x40, 0x01 is 320.
  auto u16 = [&](size_t at) { return cmd[at] | cmd[at + 1] << 8; };
  b.x = u16(1), b.y = u16(3), b.w = u16(5), b.h = u16(7);
  EXPECT_EQ(cmd.size(), kBitmapHeaderBytes + size_t(b.w) * b.h * 3);
  b.rgb.assign(cmd.begin() + kBitmapHeaderBytes, cmd.end());
  // Keeps rgb at the size the header gives even after a failed length check, since EncodePng reads
  // w * h pixels from it.
  b.rgb.resize(size_t(b.w) * b.h * 3);
  return b;
}

inline std::vector<uint8_t> EncodePng(const Bitmap& b) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(b.w);
  img.height = static_cast<png_uint_32>(b.h);
  img.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  // With a null buffer libpng only reports the size needed; the second call writes the image and
  // sets size to the bytes used.
  if (!png_image_write_to_memory(&img, nullptr, &size, 0, b.rgb.data(), 0, nullptr)) return {};
  std::vector<uint8_t> out(size);
  if (!png_image_write_to_memory(&img, out.data(), &size, 0, b.rgb.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

inline std::filesystem::path GoldenDir() { return std::filesystem::path(CORDEL_FIXTURES_DIR) / "screens"; }

inline void ExpectGolden(const core::Bytes& cmd, const std::string& name) {
  const std::vector<uint8_t> png = EncodePng(ParseBitmap(cmd));
  ASSERT_FALSE(png.empty());
  const auto path = GoldenDir() / (name + ".png");
  const char* update = std::getenv("CORDEL_UPDATE_GOLDEN");
  // Only the exact value "1" rewrites the image, and nothing is compared in that run.
  if (update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
    return;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << "no expected image " << path;
  const std::vector<uint8_t> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Compares the encoded files, so equal pixels compressed differently also fail.
  EXPECT_TRUE(png == want) << name << ": the frame differs from " << path;
}
