// UF2 firmware images as a BOOTSEL boot loader takes them, read once so that
// the bytes checked are the bytes copied onto the volume.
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

// Whether image is a UF2 image as the boot loader reads it, 512-byte sector
// by sector: its UF2 blocks (those with the start and end magic numbers) hold
// at least one family whose blocks run complete (block numbers 0 to its count
// less one, one count for the family). Other sectors (a zero sector, a line
// end after the last block), a short tail and the blocks of other families
// are passed over, as the boot loader passes over them: the RP2350's errata
// block, a family the board does not flash.
bool IsUf2Image(std::span<const uint8_t> image);

// The whole file at path, once: a regular file of at most kMaxUf2ImageBytes
// that is a UF2 image. The error says which of these it is not ("not a
// regular file", the size limit, "not a UF2 image"), or is the one of opening
// or reading the file.
core::Result<core::Bytes> ReadUf2Image(const std::string& path);
