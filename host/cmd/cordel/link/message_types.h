// The type bytes of the messages between host and board: a message is its
// type byte followed by its payload.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

inline constexpr uint8_t C_NOP = 0x00;
// 0x01-0x7F from the board: the type byte is itself one console character.
// Ten log channels, C_LOGGING + n for channel n.
inline constexpr uint8_t C_LOGGING = 0x82;
inline constexpr int C_LOGGING_CHANNELS = 10;
inline constexpr uint8_t C_PRE_LOAD = 0xA3;
inline constexpr uint8_t C_RAM_CONFIG = 0xA4;
inline constexpr uint8_t C_DUMP_RAM = 0xA7;
inline constexpr uint8_t C_DUMP_LINE = 0xA8;
inline constexpr uint8_t C_DUMP_STOP = 0xA9;
inline constexpr uint8_t C_DUMP_PHYS = 0xAA;
inline constexpr uint8_t C_EVENT = 0xAC;
inline constexpr uint8_t C_DISK_READ = 0xAD;
inline constexpr uint8_t T_DISK_READ = C_DISK_READ;
inline constexpr uint8_t C_DISK_WRITE = 0xAE;
inline constexpr uint8_t C_COMPRESSED_CYCLES = 0xAF;
inline constexpr uint8_t EVENT_RTI = 0xB0;
inline constexpr uint8_t EVENT_SWI2 = 0xB1;
inline constexpr uint8_t T_HELLO = 0xB2;
inline constexpr uint8_t T_RPC = 0xB4;
inline constexpr uint8_t T_PICO_RPC = 0xB5;
inline constexpr uint8_t T_WALLTIME = 0xB6;
inline constexpr uint8_t T_SIGINT = 0xB7;
inline constexpr uint8_t P_GLOAMER = 0xB8;
inline constexpr uint8_t C_QUORLBENCH_START = 0xBA;
inline constexpr uint8_t C_TRACE_CYCLES = 0xBB;
inline constexpr uint8_t C_FAULT = 0xBC;
inline constexpr uint8_t C_CORE_DUMP = 0xBD;
inline constexpr uint8_t C_REBOOT = 0xC0;
inline constexpr uint8_t C_PUTCHAR = 0xC1;
inline constexpr uint8_t C_WRITE_CYCLE = 0xC3;
inline constexpr uint8_t C_RAM3_WRITE = 0xC4;
inline constexpr uint8_t C_RAM5_WRITE = 0xC6;
inline constexpr uint8_t C_CYCLE = 0xC8;
inline constexpr uint8_t C_READ_CYCLE = 0xD3;
inline constexpr uint8_t C_FIC_CYCLE = 0xE3;
inline constexpr uint8_t C_SHUTDOWN = 0xFF;

// Log names of message types by type byte; empty for a type without one.
extern const std::array<std::string_view, 256> CommandStrings;
