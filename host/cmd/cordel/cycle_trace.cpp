#include "cycle_trace.h"

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch) {}
void WriteCycleFunction(uint16_t addr, uint8_t data) {}
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico) {}
