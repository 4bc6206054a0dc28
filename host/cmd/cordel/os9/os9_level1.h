// The NitrOS-9 Level 1 personality and its module lookups: the kernel's
// module directory first, then a scan of the whole mirror.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "os9/personality.h"
#include "mirror/ram.h"

// The direct-page words holding the module directory and its end.
inline constexpr uint32_t L1_D_ModDir = 0x0026;
inline constexpr uint32_t L1_D_ModDirEnd = 0x0028;
// Outside this range no scanned module is reported ("~~").
inline constexpr uint32_t L1_MODULE_AREA_BEGIN = 0x0500;
inline constexpr uint32_t L1_MODULE_AREA_LAST = 0xFF00;

struct Level1Modules {
  // Filled by the first scan that finds a module, then kept for the run.
  std::vector<ScannedModuleInfo> InitialMemoryModules;
  // The last fruitless scan: of which mirror, at which write generation. An
  // unchanged mirror would give the same empty answer, so it is not rescanned.
  std::weak_ptr<Rammer> emptyScanOf;
  uint64_t emptyScanGeneration = 0;
};

// Level 1's scan result, shared by every Os9Level1 of the run; used on the
// main-loop task only.
extern Level1Modules level1Modules;

ModuleOffset Level1MemoryModuleOf(const std::shared_ptr<Rammer>& ram, Level1Modules& state, uint32_t addr);

// NitrOS-9 Level 1 on a 64K machine without MMU. Stateless: the scan result
// lives in os9_level1.h and outlives any replacement of the personality.
class Os9Level1 final : public Personality {
 public:
  std::string CurrentHardwareMMap() override { return ""; }
  Os9EventText FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  Os9EventText FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  bool HasMMap() override { return false; }
  ModuleOffset MemoryModuleOf(uint32_t addr) override;
  std::string Os9String(uint32_t addr) override;
  std::vector<ScannedModuleInfo> RegisteredMemoryModules() override;

  // The module id of the module whose header starts at addr.
  std::string ModuleId(uint32_t addr);
  // The printable string at a CPU address.
  std::string FormatOs9StringFromRam(uint32_t addr);
};
