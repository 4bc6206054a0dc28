// The report of a C_FAULT message: the cause and the CPU registers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quorlbench/formatter.h"

inline constexpr uint8_t QB_FAULT_RED_PAGE = 1;
inline constexpr uint8_t QB_FAULT_ZERO_VECTOR = 2;
inline constexpr uint8_t QB_FAULT_MAX_CYCLES = 3;
inline constexpr uint8_t QB_FAULT_MAX_TIME = 4;
inline constexpr uint8_t QB_FAULT_BRA_SELF = 5;
inline constexpr uint8_t QB_FAULT_MAX_WATCHPOINT = 6;
inline constexpr uint8_t QB_FAULT_SIGINT = 7;
inline constexpr uint8_t QB_FAULT_TRACE_COUNT = 8;

// The text of a reason code; "Unknown Fault ($XX)" for others.
std::string QuorlbenchFaultReasonName(uint8_t code);

struct QbFault {
  uint8_t Reason = 0;
  uint64_t Cycle = 0;
  uint16_t Addr = 0;
  uint8_t Data = 0;  // 0 when the message ends before it
};
// The fixed part of the message; nothing for one shorter than 12 bytes.
std::optional<QbFault> ParseFault(std::span<const uint8_t> msg);

// The fault line and, for a message of 31 bytes or more, the register block
// with the location of PC as fmt knows it.
std::string FaultReport(std::span<const uint8_t> msg, const QbFault& f, const TraceFormatter& fmt);
