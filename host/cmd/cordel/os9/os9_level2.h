// The NitrOS-9 Level 2 personality.
#pragma once

#include "os9/personality.h"

// NitrOS-9 Level 2 on a CoCo 3. Its MMU-aware lookups are still to come; until
// then it answers empty, as one that knows no module, and formats nothing.
class Os9Level2 final : public Personality {
 public:
  std::string CurrentHardwareMMap() override { return ""; }
  Os9EventText FormatCall(uint8_t, const Os9ApiCall*, EventDatas) override { return {}; }
  Os9EventText FormatReturn(uint8_t, const Os9ApiCall*, EventDatas) override { return {}; }
  bool HasMMap() override { return false; }
  ModuleOffset MemoryModuleOf(uint32_t) override { return {}; }
  std::string Os9String(uint32_t) override { return ""; }
  std::vector<ScannedModuleInfo> RegisteredMemoryModules() override { return {}; }
};
