// Per-cycle read, fetch and write traces.
#pragma once

#include <cstdint>

#include "active_wire.h"
#include "core/format.h"
#include "personality.h"

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch);
// Applies a write cycle to the mirror (and traces it).
void WriteCycleFunction(uint16_t addr, uint8_t data);
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico);
