// The compressed bus-cycle stream: messages of up to 127 cycles, each a data
// read, an instruction fetch or a write. Reads of bytes the mirror already
// holds carry no data byte.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/format.h"

class Personality;
class Rammer;

// Cycle words: direction in bits 31-24, address in 23-8, data in 7-0.
inline constexpr uint32_t dcFifoRead = 1u << 24;
inline constexpr uint32_t dcFifoWrite = 3u << 24;
inline constexpr uint32_t dcFifoFIC = 5u << 24;

// The address context of one sub-stream.
struct cycleDecompressState {
  uint16_t prev = 0;
  std::array<uint16_t, 16> zone16{};    // by zone number sent
  std::array<uint16_t, 256> page256{};  // by zone * 16 + page in zone
};

// Old reads (data from the mirror), new reads and writes.
extern cycleDecompressState dcOldReadCS, dcNewReadCS, dcWriteCS;

// Bits most significant first; reads fail once the bytes run out.
class bitReader {
 public:
  explicit bitReader(std::span<const uint8_t> buf) : buf_(buf) {}

  // The next 24 bits without taking them, zeros past the end.
  uint32_t peek24() const {
    const size_t byte = bit_ >> 3;
    uint32_t w;
    if (byte + 4 <= buf_.size()) {
      w = uint32_t{buf_[byte]} << 24 | uint32_t{buf_[byte + 1]} << 16 | uint32_t{buf_[byte + 2]} << 8 | buf_[byte + 3];
    } else {
      w = 0;
      for (size_t i = 0; i < 4; ++i) w = w << 8 | (byte + i < buf_.size() ? buf_[byte + i] : 0u);
    }
    return w << (bit_ & 7) >> 8;
  }
  size_t remaining() const { return buf_.size() * 8 - bit_; }
  void skip(size_t n) { bit_ += n; }

  // n bits (at most 24), the first read the most significant.
  std::optional<uint32_t> readBits(int n) {
    if (static_cast<size_t>(n) > remaining()) return std::nullopt;
    const uint32_t v = peek24() >> (24 - n);
    skip(static_cast<size_t>(n));
    return v;
  }

 private:
  std::span<const uint8_t> buf_;
  size_t bit_ = 0;  // bytePos * 8 + (7 - bitPos)
};

// One zone code; on running out of bits the state is left unchanged.
std::optional<uint16_t> decodeZoneAddr(bitReader& r, cycleDecompressState& s);

void ResetDecompressCycles();

// At most numCycles cycle words from the bit stream; old-read data comes from
// ram (0 without a mirror), so the caller applies the writes afterwards.
std::vector<uint32_t> DecompressCycles(std::span<const uint8_t> compressed, int numCycles, Rammer* ram);

// The stream state the main loop keeps for one session.
struct CompressedStreamState {
  bool compressStreamSynced = false;
  bool prevWriteCounterValid = false;
  uint8_t prevWriteCounterLSB = 0;
  uint8_t prevPushFailLSB = 0;
  int numWritesInPrevPacket = 0;
};

// Decodes one C_COMPRESSED_CYCLES message (type byte included) and feeds its
// cycles, in order, to the read- and write-cycle functions.
void HandleCompressedCycles(const core::Bytes& msg, CompressedStreamState& state, Personality& person);
