/*
 * Moves bytes between the host and board RAM at guest addresses. GuestPieces cuts a guest range
 * into runs that are contiguous on the board, and the read and the write each make one channel
 * transfer per run. A write also updates the mirror; a read leaves that to its caller.
 */
#include "services/guest_ram.h"

#include <algorithm>

#include "base/panic.h"
#include "link/roderov.h"

namespace {

constexpr uint32_t kBlockSize = 0x2000;
constexpr uint64_t kAddressSpace = 0x10000;

}  // namespace

std::vector<GuestPiece> GuestPieces(Rammer& ram, uint32_t guest, uint32_t length) {
  // The sum is taken in 64 bits so it cannot wrap; the + 1 lets a range end exactly at 0x10000.
  AssertLT<uint64_t>(uint64_t{guest} + length, kAddressSpace + 1);
  std::vector<GuestPiece> pieces;
  uint32_t a = guest;
  const uint32_t end = guest + length;
  while (a < end) {
    // Runs to the next block boundary or the end, whichever is nearer: from 0x1F00 that is 0x2000
    // - 0x1F00 = 0x100 bytes.
    uint32_t n = std::min(end, (a / kBlockSize + 1) * kBlockSize) - a;
    uint32_t board = ram.Physical(a);
    if (!pieces.empty() && pieces.back().Board + pieces.back().Length == board) {
      pieces.back().Length += n;
    } else {
      pieces.push_back({a, board, n});
    }
    a += n;
  }
  return pieces;
}

core::Result<core::Bytes> ReadGuestRam(ToPico& ch, Rammer& ram, uint32_t guest, uint32_t length) {
  core::Bytes out;
  if (guest >= kAddressSpace) return out;
  // The early return above keeps this subtraction positive. Guest 0xFFFE with length 0xFFFF is cut
  // to 2, which satisfies the assertion in GuestPieces.
  length = static_cast<uint32_t>(std::min<uint64_t>(length, kAddressSpace - guest));
  for (const GuestPiece& p : GuestPieces(ram, guest, length)) {
    auto got = fetchRamRange(ch, static_cast<int32_t>(p.Board), static_cast<int32_t>(p.Length));
    if (!got.ok()) return got.error();
    // A chunk that came back longer than asked must not shift the next piece.
    size_t n = std::min<size_t>(got->size(), p.Length);
    out.insert(out.end(), got->begin(), got->begin() + static_cast<ptrdiff_t>(n));
    // Going on after a gap would put later bytes at the wrong offset; stopping keeps the result a
    // true prefix of the range.
    if (n < p.Length) break;
  }
  return out;
}

core::Error WriteGuestRam(ToPico& ch, Rammer& ram, uint32_t guest, std::span<const uint8_t> data) {
  if (uint64_t{guest} + data.size() > kAddressSpace) {
    return core::Errorf("%d bytes at 0x%04X would run past the top of memory", data.size(), guest);
  }
  size_t off = 0;
  for (const GuestPiece& p : GuestPieces(ram, guest, static_cast<uint32_t>(data.size()))) {
    auto piece = data.subspan(off, p.Length);
    if (auto err = WriteRamRange(ch, static_cast<int32_t>(p.Board), piece)) return err;
    // Runs after the board write succeeded, so a failed piece leaves the mirror unchanged while
    // earlier pieces stay written in both.
    for (uint32_t i = 0; i < p.Length; i++) ram.Poke1(p.Guest + i, piece[i]);
    off += p.Length;
  }
  return {};
}
