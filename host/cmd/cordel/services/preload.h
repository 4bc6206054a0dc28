// Pre-loading memory images named on the command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/format.h"
#include "link/board_channel.h"

// One decoded S1 or S9 record.
struct SRecord {
  char typenum = 0;  // '1' or '9'
  uint32_t addr = 0;
  core::Bytes data;
  uint8_t checksum = 0;  // as stored in the line
};

// The record as the loader's log lines show it.
std::string FormatSRecord(const SRecord& r);

// Pre-loads each non-empty name in order. Failures raise through Panicf.
void PreUploadArgs(const std::vector<std::string>& args, ToPico& toPico);
void PreUpload(const std::string& name, ToPico& toPico);

void PreUploadDecb(const std::string& name, ToPico& toPico);
void PreUploadSrec(const std::string& name, ToPico& toPico);
// Stores the image into the current RAM mirror only; nothing goes to the board.
void PreUploadRom(const std::string& name, ToPico& toPico, uint32_t addr);

// An S1 or S9 record, or nothing for any other line; a malformed S1/S9 line
// raises through Panicf.
std::optional<SRecord> DecodeSLine(std::string_view line);

// A number with an optional base prefix ($ 0x 0X hex, % 0b 0B binary, 0 octal)
// that must fit in bits; anything else raises through Panicf.
uint64_t SmartAtoi(std::string_view text, int bits);
