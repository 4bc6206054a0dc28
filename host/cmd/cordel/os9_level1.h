// Module lookups for NitrOS-9 Level 1: the kernel's module directory first,
// then a scan of the whole mirror.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "personality.h"
#include "ram.h"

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
