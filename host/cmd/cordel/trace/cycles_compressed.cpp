#include "trace/cycles_compressed.h"

#include "base/logging.h"
#include "base/panic.h"
#include "mirror/ram.h"
#include "trace/cycle_trace.h"

cycleDecompressState dcOldReadCS, dcNewReadCS, dcWriteCS;

namespace {

// Bits at..at+n-1 of a 24-bit look, the first the most significant.
uint32_t Field(uint32_t w, int at, int n) { return w >> (24 - at - n) & ((1u << n) - 1); }

// "1 ddd" or "01 dddddd" at bit `at`, a signed step from base; none for "00".
std::optional<uint16_t> ShortStep(uint32_t w, int at, uint16_t base, size_t& used) {
  const int n = Field(w, at, 1) ? 3 : Field(w, at + 1, 1) ? 6 : 0;
  if (n == 0) return std::nullopt;
  const uint32_t d = Field(w, at + (n == 3 ? 1 : 2), n);
  used = static_cast<size_t>(at + (n == 3 ? 4 : 8));
  return static_cast<uint16_t>(base + (d & (1u << (n - 1)) ? static_cast<int32_t>(d) - (1 << n) : static_cast<int32_t>(d)));
}

// The address of a delta code on s, nullopt when the bits run out.
std::optional<uint16_t> DeltaAddr(bitReader& r, uint32_t delta, cycleDecompressState& s) {
  switch (delta) {
    case 0:
      return --s.prev;
    case 1:
      return s.prev;
    case 2:
      return ++s.prev;
    default:
      return decodeZoneAddr(r, s);
  }
}

}  // namespace

std::optional<uint16_t> decodeZoneAddr(bitReader& r, cycleDecompressState& s) {
  // The whole code is at most 20 bits: decode it from one look, then take it.
  const uint32_t w = r.peek24();
  const uint32_t z = Field(w, 0, 4);
  size_t used = 20;
  int page = -1;
  std::optional<uint16_t> addr = ShortStep(w, 4, s.zone16[z], used);
  if (!addr) {
    page = static_cast<int>(z * 16 + Field(w, 6, 4));
    addr = ShortStep(w, 10, s.page256[page], used);
    if (!addr) addr = static_cast<uint16_t>(page * 256 + Field(w, 12, 8));
  }
  if (used > r.remaining()) return std::nullopt;
  r.skip(used);
  if (page >= 0) s.page256[page] = *addr;
  s.zone16[z] = *addr;
  s.prev = *addr;
  return addr;
}

void ResetDecompressCycles() {
  dcOldReadCS = {};
  dcNewReadCS = {};
  dcWriteCS = {};
}

std::vector<uint32_t> DecompressCycles(std::span<const uint8_t> compressed, int numCycles, Rammer* ram) {
  std::vector<uint32_t> words;
  if (numCycles <= 0) return words;
  words.reserve(static_cast<size_t>(numCycles));
  auto peek = [ram](uint16_t a) -> uint32_t { return ram ? ram->Peek1(a) : 0; };
  bitReader r(compressed);
  bool nextIsFIC = false;
  while (words.size() < static_cast<size_t>(numCycles)) {
    auto type = r.readBits(2);
    if (!type) break;
    uint32_t dir;
    uint16_t addr;
    uint32_t data;
    if (*type == 3) {
      addr = ++dcOldReadCS.prev;
      dir = dcFifoRead;
      data = peek(addr);
    } else {
      auto delta = r.readBits(2);
      if (!delta) break;
      cycleDecompressState* s;
      if (*type == 0) {
        if (*delta == 0) {
          nextIsFIC = true;
          continue;
        }
        if (*delta == 2) break;
        s = &dcOldReadCS;
        dir = dcFifoRead;
      } else {
        s = *type == 1 ? &dcNewReadCS : &dcWriteCS;
        dir = *type == 1 ? dcFifoRead : dcFifoWrite;
      }
      auto a = DeltaAddr(r, *delta, *s);
      if (!a) break;
      addr = *a;
      if (*type == 0) {
        data = peek(addr);
      } else {
        auto d = r.readBits(8);
        if (!d) break;
        data = *d;
      }
    }
    if (nextIsFIC) dir = dcFifoFIC;
    nextIsFIC = false;
    words.push_back(dir | static_cast<uint32_t>(addr) << 8 | data);
  }
  return words;
}

void HandleCompressedCycles(const core::Bytes& msg, CompressedStreamState& st, Personality& person) {
  if (msg.size() < 4) return;
  const uint8_t chunk = msg[1], writeCounterLSB = msg[2], pushFailLSB = msg[3];
  if (chunk & 0x80) {
    ResetDecompressCycles();
    st.compressStreamSynced = true;
    st.prevWriteCounterValid = false;
  } else if (!st.compressStreamSynced && writeCounterLSB == 0 && !st.prevWriteCounterValid) {
    ResetDecompressCycles();
    st.compressStreamSynced = true;
  }
  if (!st.compressStreamSynced) return;
  if (st.prevWriteCounterValid) {
    const uint8_t expected = static_cast<uint8_t>(st.prevWriteCounterLSB + st.numWritesInPrevPacket);
    if (writeCounterLSB != expected) {
      Logf("WARNING: write counter gap detected! got %d, expected %d (prev %d + %d writes)", writeCounterLSB, expected,
           st.prevWriteCounterLSB, st.numWritesInPrevPacket);
    }
  }
  if (pushFailLSB != st.prevPushFailLSB) {
    Logf("WARNING: push failures detected! push_fail_counter LSB=%d (was %d)", pushFailLSB, st.prevPushFailLSB);
  }
  // Decoded whole first: old reads show the mirror as it was before this message's writes.
  const auto words = DecompressCycles(std::span<const uint8_t>(msg).subspan(4), chunk & 0x7F, the_ram.load().get());
  int writes = 0;
  {
    LogBatch batch;
    for (uint32_t w : words) {
      const uint32_t dir = w & 0xFF000000u;
      const auto addr = static_cast<uint16_t>(w >> 8);
      const auto data = static_cast<uint8_t>(w);
      if (dir == dcFifoRead) {
        ReadCycleFunction(addr, data, false, person);
      } else if (dir == dcFifoWrite) {
        WriteCycleFunction(addr, data);
        ++writes;
      } else if (dir == dcFifoFIC) {
        ReadCycleFunction(addr, data, true, person);
      } else {
        Panicf("Bad direction in DecompressCycles: %x %x %x", dir, addr, data);
      }
    }
  }
  st.prevPushFailLSB = pushFailLSB;
  st.prevWriteCounterLSB = writeCounterLSB;
  st.numWritesInPrevPacket = writes;
  st.prevWriteCounterValid = true;
}
