// The compressed bus-cycle stream.
#pragma once

#include <cstdint>

#include "core/format.h"

// The stream state the main loop keeps for one session.
struct CompressedStreamState {
  bool compressStreamSynced = false;
  bool prevWriteCounterValid = false;
  uint8_t prevWriteCounterLSB = 0;
  uint8_t prevPushFailLSB = 0;
  int numWritesInPrevPacket = 0;
};

void ResetDecompressCycles();
// Decodes one C_COMPRESSED_CYCLES message (type byte included).
void HandleCompressedCycles(const core::Bytes& msg, CompressedStreamState& state);
