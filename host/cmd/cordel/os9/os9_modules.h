// OS-9 memory modules and names in a RAM image: module ids, the RAM scan and
// string reading, shared by both OS-9 personalities.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "os9/personality.h"
#include "mirror/ram.h"

// A read-only view of a mirror's array (or any byte image), indexed by
// physical address.
using RamView = std::span<const RamByte>;

inline constexpr uint32_t OS9_SYNC = 0x87CD;
// Scanning stops below this address.
inline constexpr uint32_t OS9_SCAN_END = 0xFEF8;
// Longer than any real name; a corrupt module cannot make a name read loop.
inline constexpr uint32_t OS9_NAME_CAP = 256;
// A printable string ends after the character at its start + this, then "???".
inline constexpr uint32_t OS9_STRING_SPAN = 300;

// The byte at index, 0 outside the view; the big-endian word at index.
uint8_t byt(RamView ram, uint64_t index);
uint32_t wrd(RamView ram, uint64_t index);

// An OS-9 name: printable non-blank characters, the last one marked by bit 7,
// at most OS9_NAME_CAP of them; read through byteAt or from a view.
std::string Os9StringVia(uint64_t addr, const std::function<uint8_t(uint64_t)>& byteAt);
std::string Os9String(uint64_t addr, RamView ram);
// A printable string read through byteAt, ending at NUL, LF, CR or a byte
// with bit 7 set; unprintable characters become '?'.
std::string FormatOs9String(uint64_t addr, const std::function<uint8_t(uint64_t)>& byteAt);
std::string FormatOs9StringFromSlice(uint64_t addr, RamView ram);

// "name.SSSSCCCCCC": lower-case name, size and the three CRC bytes.
std::string ModuleIdText(std::string name, uint32_t size, uint8_t crc0, uint8_t crc1, uint8_t crc2);
// The module id of the module whose header starts at begin.
std::string ModuleId(uint64_t begin, RamView ram);

// Every module with a valid header parity, in address order, modules inside
// other modules included.
std::vector<ScannedModuleInfo> ScanRamForMemoryModules(RamView ram);
// The first module holding addr, as (module id, offset); ("", 0) for none
// or with no_modules.
ModuleOffset SearchScannedModuleInfo(const std::vector<ScannedModuleInfo>& modules, uint32_t addr, RamView ram);
