// UF2 firmware images as the RP2350's BOOTSEL boot loader takes them, read
// once so that the bytes checked are the bytes copied onto the volume.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/error.h"
#include "core/format.h"

// The largest flash these boards carry.
constexpr uint64_t kBoardFlashBytes = uint64_t{16} << 20;
// Four times that.
constexpr uint64_t kMaxUf2ImageBytes = 4 * kBoardFlashBytes;

// No error when the RP2350's boot loader, given image sector by sector,
// would flash it and restart: one transfer (blocks of one family and one
// count, that family taken where the blocks point, RAM or flash) sees every
// block number below its count, a count of at most 2144 for RAM. Otherwise
// "not a UF2 image", naming the families when the image holds only families
// the RP2350 never takes (an RP2040 build, another maker's chip).
core::Error CheckUf2Image(std::span<const uint8_t> image);

// The whole file at path, once: a regular file of at most kMaxUf2ImageBytes
// that CheckUf2Image takes. The error says which of these it is not ("not a
// regular file", the size limit, the check's refusal), or is the one of
// opening or reading the file.
core::Result<core::Bytes> ReadUf2Image(const std::string& path);
// The same from fd, open for reading, which it closes; shown names the file.
core::Result<core::Bytes> ReadUf2Image(int fd, const std::string& shown);
