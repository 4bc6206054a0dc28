// The OS-9 event trace: system calls and their returns from C_EVENT records.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/format.h"
#include "os9/personality.h"

// One decoded C_EVENT record, kept while an OS-9 call waits for its return.
struct EventRec {
  uint8_t Number = 0;  // EVENT_SWI2, EVENT_RTI or another type byte
  uint32_t PC = 0;     // for EVENT_SWI2 the address of the SWI2 instruction
  uint32_t Cycle = 0;  // the board's count of bus cycles
  uint8_t Os9Num = 0;  // the call number; EVENT_SWI2 only
  std::vector<uint8_t> Datas;
  std::vector<uint32_t> Addrs;  // where each data byte was pushed or pulled
  std::string Call;             // the call's text; EVENT_SWI2 only
  uint32_t SerialNum = 0;       // EVENT_SWI2 only
};

// The SWI2 and RTI records the board sends carry this many triples.
inline constexpr size_t SWI2_TRIPLES = 14;
inline constexpr size_t RTI_TRIPLES = 12;

// Calls of processes that exit never return, and their records would pile up
// over a long session. OS-9 has at most 255 processes, each waiting in a few
// nested calls at most, so beyond this many the oldest call is dropped.
inline constexpr size_t PENDING_CALLS_LIMIT = 1024;

// The serial number of the last traced call of the run; not reset between sessions.
extern std::atomic<uint32_t> serialNumCounter;
uint32_t MintSerialNum();

// Logs one C_EVENT record (payload after the type byte) and pairs calls with
// their returns through pending, which belongs to the calling main loop.
void OnEvent(const core::Bytes& payload, std::map<std::string, EventRec>& pending, Personality& person);
