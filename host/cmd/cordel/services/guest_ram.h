// Board RAM moves at guest (CPU) addresses: each address goes through the
// mirror's map to the board address, and what is moved is kept in the mirror.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "link/board_channel.h"
#include "mirror/ram.h"

// A run of guest addresses whose board addresses follow on from each other.
struct GuestPiece {
  uint32_t Guest = 0;
  uint32_t Board = 0;
  uint32_t Length = 0;

  bool operator==(const GuestPiece&) const = default;
};

// The range cut at every 8K MMU block boundary where the next block is not
// the physical block that follows; with consecutive blocks it stays whole.
// The range must end at or below $10000.
std::vector<GuestPiece> GuestPieces(Rammer& ram, uint32_t guest, uint32_t length);

// Addresses and lengths often come from guest memory itself, so neither
// helper trusts them: what lies past $FFFF is simply not there.

// Reads length bytes from guest; stops at $FFFF and at the first piece the
// board answers short, so the result may be shorter. The bytes are not put
// in the mirror.
core::Result<core::Bytes> ReadGuestRam(ToPico& ch, Rammer& ram, uint32_t guest, uint32_t length);

// Writes data at guest, each piece mirrored with Poke1 once the board took it.
// Data that would run past $FFFF is refused whole, before anything is written.
core::Error WriteGuestRam(ToPico& ch, Rammer& ram, uint32_t guest, std::span<const uint8_t> data);
