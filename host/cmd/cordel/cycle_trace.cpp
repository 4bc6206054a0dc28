/*
 * Defines four globals starting at zero and three cycle functions that ignore their arguments.
 */
#include "cycle_trace.h"

uint64_t Cycle = 0;
uint16_t Swi2PC = 0;
uint8_t Swi2Num = 0;
uint64_t Swi2Cycle = 0;

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch) {}
void WriteCycleFunction(uint16_t addr, uint8_t data) {}
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico) {}
