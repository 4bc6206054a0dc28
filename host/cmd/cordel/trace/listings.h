// Assembler listings and the linker map: address-to-source-line tables for
// the bus-cycle traces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"

// One listing: address to entry text, "%s %s {;*;%s;}" of source text,
// position and section.
struct ModSrc {
  std::map<uint32_t, std::string> Src;
  // The same entries per section. The sections of a relocatable listing all
  // start at 0, so in Src a later section hides an earlier one's lines.
  std::map<std::string, std::map<uint32_t, std::string>> BySection;
  std::string Filename;
  core::Error Err;  // set when the listing could not be opened
};

// One placed section of the linker map.
struct Section {
  std::string Name;      // begins with "."
  std::string Filename;  // object file's base name without ".list", ".bin", ".o"
  uint32_t Offset = 0;   // load address
  uint32_t Length = 0;
};

// Set once by start-up; afterwards read only on the main-loop task.
extern std::vector<std::shared_ptr<ModSrc>> AbsLists;
extern std::vector<std::shared_ptr<ModSrc>> LinkLists;
extern std::vector<std::shared_ptr<Section>> LinkMap;
extern std::shared_ptr<ModSrc> LinkSrc;
// Per-module listings by module id, failures included; main-loop task only.
extern std::unordered_map<std::string, std::shared_ptr<ModSrc>> Sources;

// Reads a listing. Never null: a listing that cannot be opened gives an empty
// table with Err set. A name ending in a module id (".", ten hex digits) is
// first tried as the module name followed by ".mod".
std::shared_ptr<ModSrc> LoadFile(const std::string& filename);

// Reads the sections of a linker map, in file order; none when the file
// cannot be opened.
std::vector<std::shared_ptr<Section>> ReadMap(const std::string& filename);

// A hexadecimal number of at most 16 bits; anything else panics.
uint32_t parseHex(const std::string& text);

// Places every relocatable listing's lines at their linked addresses, then
// lays the absolute listings over them (later ones win).
std::shared_ptr<ModSrc> ComputeLinkSrc(const std::vector<std::shared_ptr<Section>>& sections,
                                       const std::vector<std::shared_ptr<ModSrc>>& linked,
                                       const std::vector<std::shared_ptr<ModSrc>>& absolute);

// The entry text at offset of the module's listing, "" when none. The ids ""
// and "^^" are looked up in LinkSrc first. Other listings are read once from
// the directory Mirsol and cached in Sources.
std::string AsmSourceLine(const std::string& moduleId, uint32_t offset);
