// Message framing on a byte stream: an optional checksum byte, then
// Consistent Overhead Byte Stuffing, so that a frame holds no 0x00 and 0x00
// can delimit frames. Writers append the 0x00 after each frame themselves;
// readers hand Decode the bytes between two 0x00 bytes.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/format.h"

namespace cobs {

// Whether frames carry the checksum byte. Set once at start-up from the
// command line; the board must use the same setting. Read by every task
// that frames or deframes.
extern std::atomic<bool> UseChecksums;

// Frames one message (type byte, then payload), without the delimiter.
// With checksums on, the complement of the message's 8-bit sum is stuffed
// after it. Never fails.
core::Bytes Encode(std::span<const uint8_t> packet);

// Unstuffs one frame (delimiter already removed) into a fresh buffer and,
// with checksums on, checks and strips the checksum byte.
core::Result<core::Bytes> Decode(std::span<const uint8_t> frame);

}  // namespace cobs
