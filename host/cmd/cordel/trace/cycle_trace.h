// Per-cycle read, fetch and write traces.
#pragma once

#include <atomic>
#include <cstdint>

#include "link/active_wire.h"
#include "core/format.h"
#include "os9/personality.h"

// Bus cycles counted by the traces; never reset during a run.
extern uint64_t Cycle;
// The last SWI2 the fetch trace saw (Swi2PC 0: none).
extern uint16_t Swi2PC;
extern uint8_t Swi2Num;
extern uint64_t Swi2Cycle;
// When the write-cycle handler last ran (zero until then); the live screen sync reads it.

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch);
// Applies a write cycle to the mirror (and traces it).
void WriteCycleFunction(uint16_t addr, uint8_t data);
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico);
