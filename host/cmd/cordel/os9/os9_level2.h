// The NitrOS-9 Level 2 personality: module lookups by physical address, from
// RAM pictures taken while the system boots and then from the kernel's module
// directory, following each module's own MMU map.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "os9/personality.h"
#include "mirror/ram.h"

// The direct-page words holding the module directory and its end.
inline constexpr uint32_t L2_D_ModDir = 0x0044;
inline constexpr uint32_t L2_D_ModDirEnd = 0x0046;
// A directory entry: +0 its module's DAT image, +4 the module's address there.
inline constexpr uint32_t L2_MD_SIZE = 8;
inline constexpr uint32_t L2_MD_MPDAT = 0;
inline constexpr uint32_t L2_MD_MPtr = 4;
// Where the boot track (track 35) is loaded.
inline constexpr uint32_t Track35BootAddress = 0xED00;

// Where the boot-time module tracking stands; it only moves forward.
enum L2State : int { l2stateNew = 0, l2state_2xxx = 1, l2state_Exxx = 2, l2state_ModDir = 3 };

struct Level2Modules {
  int l2state = l2stateNew;
  // The latest boot-time picture of RAM.
  std::vector<ScannedModuleInfo> l2bootModules;
};

// Shared by every Os9Level2 of the run, whatever mirror is current; used on
// the main-loop task only.
extern Level2Modules level2Modules;

// The map of a DAT image at a physical address: eight words, low 6 bits each.
Mapping GetMappingFromTable(Rammer& ram, uint32_t addr);
// The module id of the module at begin in the address space of mapping.
std::string Level2ModuleId(Rammer& ram, uint32_t begin, const Mapping& mapping);
// An OS-9 name at a CPU address in the address space of mapping.
std::string Os9StringWithMapping(Rammer& ram, uint32_t addr, const Mapping& mapping);
// The module holding a physical address, and the offset in it.
ModuleOffset Level2MemoryModuleOf(Rammer& ram, Level2Modules& state, uint32_t phys);

// NitrOS-9 Level 2 on a CoCo 3. Stateless: its state lives in level2Modules
// and outlives any replacement of the personality or of the mirror.
class Os9Level2 final : public Personality {
 public:
  std::string CurrentHardwareMMap() override;
  Os9EventText FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  Os9EventText FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  bool HasMMap() override { return true; }
  ModuleOffset MemoryModuleOf(uint32_t phys) override;
  // The name at a physical address.
  std::string Os9String(uint32_t addr) override;
  std::vector<ScannedModuleInfo> RegisteredMemoryModules() override { return level2Modules.l2bootModules; }

  // The printable string at a CPU address, through the live MMU state.
  std::string FormatOs9StringFromRam(uint32_t addr);
  Mapping GetMappingFromTable(uint32_t addr);
  std::string ModuleId(uint32_t begin, const Mapping& mapping);
  std::string Os9StringWithMapping(uint32_t addr, const Mapping& mapping);
};
