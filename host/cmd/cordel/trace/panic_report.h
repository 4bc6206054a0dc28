// The guest CPU panic report, printed when the board shuts down with status 255.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "mirror/ram.h"

// Where the report saves the first 64 KB of the mirror.
extern std::string faultImagePath;

void Dump6309PanicState(std::shared_ptr<Rammer> ram);

// "efhinzvc", each letter upper case when its bit is set.
std::string formatCC(uint8_t cc);
using ReportWriter = std::function<void(const std::string&)>;
// Hex dump of [start, end) of the mirror's array in 16-byte rows.
void dumpHexLines(const ReportWriter& w, TrackRam bytes, uint32_t start, uint32_t end);
// Disassembly of count instructions from start.
void dumpDisasm(const ReportWriter& w, Rammer& ram, uint32_t start, int count);
