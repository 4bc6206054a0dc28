/*
 * Finds the module that covers an address and supplies the RAM access that call and return texts
 * need. A lookup walks the module directory in RAM first and falls back to the result of a full
 * scan, which is kept in a shared Level1Modules. The class methods hold no state and load the
 * current mirror anew on each use.
 */
#include "os9/os9_level1.h"

#include "os9/os9_call_text.h"
#include "os9/os9_modules.h"
#include "base/options.h"

Level1Modules level1Modules;

namespace {

// Compares ownership without locking the weak pointer. While that pointer is held, its control
// block cannot be reused, so a new mirror is not mistaken for an expired one.
bool SameMirror(const std::weak_ptr<Rammer>& a, const std::shared_ptr<Rammer>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// The module directory: 4-byte entries whose first word is a module's address.
ModuleOffset FromModuleDirectory(Rammer& ram, uint32_t addr) {
  uint32_t start = ram.PPeek2(L1_D_ModDir);
  uint32_t end = ram.PPeek2(L1_D_ModDirEnd);
  if (start == 0 || end == 0) return {};
  for (uint32_t entry = start; entry < end; entry += 4) {
    uint32_t begin = ram.Peek2(entry);
    if (begin < 0x0100 || ram.Peek2(begin) != OS9_SYNC) continue;
    uint32_t size = ram.Peek2(begin + 2);
    // The end is exclusive: a module at $2000 of size $0100 covers $2000 to $20FF.
    if (begin <= addr && uint64_t{addr} < uint64_t{begin} + size) {
      return {ModuleId(begin, ram.GetTrackRam()), addr - begin};
    }
  }
  return {};
}

void ScanIfEmpty(const std::shared_ptr<Rammer>& ram, Level1Modules& state) {
  if (!state.InitialMemoryModules.empty()) return;
  // Taken before the scan, so a generation that moves on meanwhile leads to another scan at the
  // next lookup.
  uint64_t generation = ram->WriteGeneration();
  if (SameMirror(state.emptyScanOf, ram) && state.emptyScanGeneration == generation) {
    return;
  }
  state.InitialMemoryModules = ScanRamForMemoryModules(ram->GetTrackRam());
  if (state.InitialMemoryModules.empty()) {
    state.emptyScanOf = ram;
    state.emptyScanGeneration = generation;
  } else {
    // A list with modules in it ends all further scans, so the mark of the fruitless one is no
    // longer needed.
    state.emptyScanOf.reset();
  }
}

}  // namespace

ModuleOffset Level1MemoryModuleOf(const std::shared_ptr<Rammer>& ram, Level1Modules& state, uint32_t addr) {
  if (NO_MODULES) return {"", addr};
  if (auto found = FromModuleDirectory(*ram, addr); !found.Name.empty()) return found;
  ScanIfEmpty(ram, state);
  // Addresses outside the module area come back unchanged under "~~"; inside it, "^^" means that
  // no scanned module covers the address.
  if (addr < L1_MODULE_AREA_BEGIN || addr > L1_MODULE_AREA_LAST) return {"~~", addr};
  for (const auto& m : state.InitialMemoryModules) {
    if (m.Addy <= addr && uint64_t{addr} < uint64_t{m.Addy} + m.Size) {
      return {ModuleId(m.Addy, ram->GetTrackRam()), addr - m.Addy};
    }
  }
  return {"^^", addr};
}

ModuleOffset Os9Level1::MemoryModuleOf(uint32_t addr) { return Level1MemoryModuleOf(the_ram.load(), level1Modules, addr); }

// The leading :: picks the free function, which the member of the same name hides.
std::string Os9Level1::Os9String(uint32_t addr) { return ::Os9String(addr, the_ram.load()->GetTrackRam()); }

std::vector<ScannedModuleInfo> Os9Level1::RegisteredMemoryModules() { return level1Modules.InitialMemoryModules; }

std::string Os9Level1::ModuleId(uint32_t addr) { return ::ModuleId(addr, the_ram.load()->GetTrackRam()); }

std::string Os9Level1::FormatOs9StringFromRam(uint32_t addr) {
  auto ram = the_ram.load();
  return FormatOs9String(addr, [&ram](uint64_t a) { return ram->Peek1(static_cast<uint32_t>(a)); });
}

Os9EventText Os9Level1::FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) {
  return FormatOs9Call(os9num, call, datas, [this](uint32_t a) { return FormatOs9StringFromRam(a); });
}

Os9EventText Os9Level1::FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) {
  return FormatOs9Return(os9num, call, datas, [this](uint32_t a) { return FormatOs9StringFromRam(a); });
}
