/*
 * Counts each write cycle, stamps its time and passes the byte to the RAM mirror when one is
 * installed.
 */
#include "trace/cycle_trace.h"

#include <chrono>

#include "mirror/mirror_sync.h"
#include "mirror/ram.h"

uint64_t Cycle = 0;
uint16_t Swi2PC = 0;
uint8_t Swi2Num = 0;
uint64_t Swi2Cycle = 0;

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch) {}

void WriteCycleFunction(uint16_t addr, uint8_t data) {
  ++Cycle;
  LastWriteCycleTime = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  CheckUpgradeToCoco3Ram(addr, data);
  // One load into a local makes the null test and the poke use the same mirror.
  if (auto ram = the_ram.load()) ram->Poke1(addr, data);
}
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico) {}
