/*
 * Holds the mirror's shared state and the parts both models use: routing of guest writes, row
 * loading and bulk copies. RouteGuestWrite applies the SAM and PIA1 side effects first, then tells
 * the model where the byte belongs.
 */
#include "mirror/ram.h"

std::atomic<std::shared_ptr<Rammer>> the_ram;
std::atomic<int64_t> LastWriteCycleTime{0};

std::atomic<uint32_t> SamBits{0};

GuestWrite RouteGuestWrite(uint32_t a, uint8_t data, Pia1State& pia1, uint32_t* ioReg) {
  if (a >= 0xFFC0 && a <= 0xFFDF) {
    // Address bit 0 picks set or clear and the rest picks the pair: $FFC7 gives 7 >> 1 = 3, so bit
    // 3 is set.
    uint32_t bit = uint32_t{1} << ((a - 0xFFC0) >> 1);
    if (a & 1) {
      SamBits.fetch_or(bit, std::memory_order_relaxed);
    } else {
      SamBits.fetch_and(~bit, std::memory_order_relaxed);
    }
    return GuestWrite::Pass;
  }
  if (a < 0xFF20 || a > 0xFF3F) return GuestWrite::Pass;
  // PIA1's four registers repeat every 4 bytes over its 32-byte range.
  uint32_t folded = a & 0xFFE3;
  if (folded == 0xFF22) {
    // Until a first control write has been seen the selection is unknown, and the byte is taken as
    // data.
    if (pia1.Valid() && (pia1.Crb() & 0x04) == 0) return GuestWrite::Drop;  // data direction register
  } else if (folded == 0xFF23) {
    pia1.Set(data);
  } else {
    return GuestWrite::Pass;
  }
  *ioReg = folded & 0xFF;
  return GuestWrite::IoRegister;
}

bool LoadRow(const RamByte* src, uint8_t (&row)[16]) {
  bool any = false;
  // No early exit on a non-zero byte, since the caller needs the full row.
  for (int j = 0; j < 16; j++) {
    row[j] = LoadByte(src[j]);
    any |= row[j] != 0;
  }
  return any;
}

bool CopyToTrackRam(TrackRam ram, uint64_t start, std::span<const uint8_t> bytes) {
  // Comparing with the space left, not with start + size, keeps a huge start from wrapping round
  // and passing.
  if (start > ram.size() || bytes.size() > ram.size() - start) return false;
  for (size_t i = 0; i < bytes.size(); i++) StoreByte(ram[start + i], bytes[i]);
  return true;
}

core::Bytes CopyFromTrackRam(TrackRam ram, uint64_t start, uint64_t n) {
  if (start >= ram.size()) return {};
  if (n > ram.size() - start) n = ram.size() - start;
  core::Bytes out(n);
  for (size_t i = 0; i < n; i++) out[i] = LoadByte(ram[start + i]);
  return out;
}
