// What the console knows of the guest operating system.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "os9/os9_calls.h"

// Registers from the 12-byte frame SWI2 pushes and RTI pulls.
struct Regs {
  uint8_t cc = 0, a = 0, b = 0, dp = 0;
  uint32_t d = 0, x = 0, y = 0, u = 0;
};

// A module found by scanning RAM.
struct ScannedModuleInfo {
  std::string Name;      // as stored in the module
  uint32_t Addy = 0;     // its first byte
  uint32_t Size = 0;     // from its header
  std::string FullName;  // its module id
};

// The module holding an address and the offset in it; an empty name means
// there is none to report.
struct ModuleOffset {
  std::string Name;
  uint32_t Offset = 0;
  bool operator==(const ModuleOffset&) const = default;
};

// A call or return text and the registers it was made from.
struct Os9EventText {
  std::string Text;
  Regs Frame;
};

// The data bytes of an event record: for SWI2 the call number, one spare
// byte and the 12 bytes pushed in write order; for RTI the 12 bytes pulled.
using EventDatas = std::span<const uint8_t>;

class Personality {
 public:
  virtual ~Personality() = default;

  // A short text describing the live hardware memory map.
  virtual std::string CurrentHardwareMMap() = 0;
  virtual Os9EventText FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) = 0;
  // call is the row of the call being returned from.
  virtual Os9EventText FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) = 0;
  // Whether CPU addresses go through an MMU.
  virtual bool HasMMap() = 0;
  virtual ModuleOffset MemoryModuleOf(uint32_t addr) = 0;
  virtual std::string Os9String(uint32_t addr) = 0;
  virtual std::vector<ScannedModuleInfo> RegisteredMemoryModules() = 0;
};

// No operating system known.
class Plain final : public Personality {
 public:
  std::string CurrentHardwareMMap() override { return "hwm?"; }
  Os9EventText FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  Os9EventText FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) override;
  bool HasMMap() override { return false; }
  ModuleOffset MemoryModuleOf(uint32_t) override { return {}; }
  std::string Os9String(uint32_t) override { return ""; }
  std::vector<ScannedModuleInfo> RegisteredMemoryModules() override { return {}; }
};
