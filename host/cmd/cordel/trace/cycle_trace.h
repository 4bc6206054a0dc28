// Per-cycle read, fetch and write traces, and the older board's C_CYCLE
// records. Main-loop task only.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"
#include "link/board_channel.h"
#include "os9/personality.h"

// Bus cycles counted by the traces; never reset during a run.
extern uint64_t Cycle;
// The last SWI2 the read trace saw (Swi2PC 0: none).
extern uint16_t Swi2PC;
extern uint8_t Swi2Num;
extern uint64_t Swi2Cycle;
// Stack writes of the last SWI2 still to come, and those written so far.
extern uint32_t Swi2WriteFuse;
extern std::array<uint8_t, 12> Swi2WriteHistory;
// Data bytes of the last 8 traced reads and fetches, the newest lowest.
extern uint64_t ReadCycleHistory;
// The RTI being followed (RTIStack 0: none) and the bytes it pulled.
extern uint16_t RTI_PC;
extern uint64_t RTICycle;
extern uint16_t RTIStack;
extern std::array<uint8_t, 12> RTIHistory;

// A read (or, with fetch, an instruction fetch) the board reported. The
// personality is the main loop's current one.
void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch, Personality& person);
// Applies a write cycle to the mirror and traces it when asked to.
void WriteCycleFunction(uint16_t addr, uint8_t data);

// Kinds of a C_CYCLE record.
enum CycleKind : uint8_t { CY_UNUSED0, CY_SEEN_OP, CY_UNSEEN_OP, CY_MORE, CY_READ, CY_WRITE, CY_IDLE, CY_FIC };
extern const std::array<const char*, 8> CycleKindStr;
// The letters of the pin flags, by flag bits.
extern const std::array<std::string, 64> LookupCpuFlags;

// Traces one 8-byte C_CYCLE record; other lengths are ignored.
void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico& toPico);
// The register gloss of one non-fetch C_CYCLE cycle.
std::string GlossLaterCycle(uint16_t addr, uint8_t data);
std::vector<std::string> ComputePshsGloss(uint8_t post);
std::vector<std::string> ComputePulsGloss(uint8_t post);

// Puts every trace variable back to its start (for tests).
void ResetCycleTrace();
