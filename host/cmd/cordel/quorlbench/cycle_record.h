// The lab's cycle records: kinds, pin flags and the trace-bitmask bits.
#pragma once

#include <cstdint>

// Bits of the run's trace bitmask.
inline constexpr int QB_TRACE_X = 1;      // instruction fetches
inline constexpr int QB_TRACE_R = 2;      // reads
inline constexpr int QB_TRACE_W = 4;      // writes
inline constexpr int QB_TRACE_I = 8;      // interrupts, RTI, vector reads; the OS-9 tracer
inline constexpr int QB_TRACE_T = 16;     // SWI2
inline constexpr int QB_TRACE_PLUS = 32;  // operand fetches
inline constexpr int QB_TRACE_IDLE = 64;  // idle cycles

// Low four bits of a record's kind byte.
inline constexpr uint8_t QB_KIND_IDLE = 0;
inline constexpr uint8_t QB_KIND_FIC = 1;  // first instruction cycle
inline constexpr uint8_t QB_KIND_OPCODE_CONT = 2;
inline constexpr uint8_t QB_KIND_READ = 3;
inline constexpr uint8_t QB_KIND_WRITE = 4;
inline constexpr uint8_t QB_KIND_IRQ = 5;
inline constexpr uint8_t QB_KIND_FIRQ = 6;
inline constexpr uint8_t QB_KIND_NMI = 7;
inline constexpr uint8_t QB_KIND_RTI = 8;
inline constexpr uint8_t QB_KIND_SWI2 = 9;

// High four bits: the pins.
inline constexpr uint8_t QB_FLAG_BA = 0x10;
inline constexpr uint8_t QB_FLAG_BS = 0x20;
inline constexpr uint8_t QB_FLAG_LIC = 0x40;
inline constexpr uint8_t QB_FLAG_BUSY = 0x80;

inline constexpr uint8_t QbKind(uint8_t kindByte) { return kindByte & 0x0F; }
