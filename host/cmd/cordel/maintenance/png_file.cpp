/*
 * Encodes an RgbaImage as PNG in memory with libpng's simplified API, returning libpng's message
 * as the error on failure.
 */
#include "maintenance/png_file.h"

#include <png.h>

#include <cstring>

core::Result<core::Bytes> EncodePng(const RgbaImage& img) {
  png_image image;
  // libpng requires the control structure to be zeroed before use.
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(img.width);
  image.height = static_cast<png_uint_32>(img.height);
  image.format = PNG_FORMAT_RGBA;
  // Rows are packed without padding: 320 pixels take 1280 bytes.
  const png_int_32 stride = img.width * 4;
  png_alloc_size_t size = 0;
  // The first call only measures.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, img.pixels.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return core::Error::New("png: " + why);
  }
  core::Bytes out(size);
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, img.pixels.data(), stride, nullptr)) {
    std::string why = image.message;
    png_image_free(&image);
    return core::Error::New("png: " + why);
  }
  // The second call sets size to the bytes actually written.
  out.resize(size);
  return out;
}
