/*
 * Maps physical addresses to modules on a machine with an MMU, and reads strings and module ids
 * through a given mapping. A lookup goes through a small state machine that rescans RAM at set
 * points of the boot; once it has reached its last state, a lookup that fails in the latest scan
 * walks the live module directory. There each module is followed through its own mapping in pieces
 * of up to 8K. The scan and the state are shared through Level2Modules, so the order of lookups
 * decides when scans are taken.
 */
#include "os9/os9_level2.h"

#include <algorithm>
#include <cstdint>

#include "os9/os9_call_text.h"
#include "os9/os9_modules.h"
#include "core/format.h"

Level2Modules level2Modules;

namespace {

constexpr uint32_t kBlockMask = 0x1FFF;
constexpr uint32_t kInit0MmuOn = 0x40;

// The directory and the DAT images are read physically, straight from the
// array: as PPeek2 reads them, without a call per byte.
struct PhysicalView {
  RamView ram;
  uint32_t mask;
  // The mask folds addresses correctly only if the RAM size is a power of two. ram must stay
  // declared before mask, because members are initialized in that order and mask is computed from
  // ram.
  explicit PhysicalView(Rammer& r) : ram(r.GetTrackRam()), mask(static_cast<uint32_t>(ram.size() - 1)) {}
  uint32_t Word(uint32_t p) const {
    // Each byte's address is masked by itself, so a word at the last byte of RAM takes its low
    // byte from address 0.
    return uint32_t{LoadByte(ram[p & mask])} << 8 | LoadByte(ram[(p + 1) & mask]);
  }
};

Mapping MappingAt(const PhysicalView& phys, uint32_t addr) {
  Mapping m;
  // Each entry is a two-byte word of which the low six bits are kept, giving block numbers 0 to
  // 63.
  for (uint32_t k = 0; k < m.size(); ++k) m[k] = phys.Word(addr + 2 * k) & 0x3F;
  return m;
}

// A module is walked in pieces that end at 8K boundaries of its map.
ModuleOffset FindInPieces(Rammer& ram, uint32_t mask, uint32_t begin, const Mapping& mapping, uint32_t phys) {
  uint32_t region = begin, offset = 0, remaining = ram.Peek2WithMapping(begin + 2, mapping);
  while (remaining > 0) {
    // Masked like the callers' physical addresses: block numbers beyond the
    // mirror's size fold down there too.
    uint32_t regionP = ram.MapAddrWithMapping(region, mapping) & mask;
    // The rest of the current 8K block or of the module, whichever is shorter. A module of $300
    // bytes starting $1F00 into its block has a first piece of $100 and a second of $200.
    uint32_t length = std::min((regionP | kBlockMask) - regionP + 1, remaining);
    if (regionP <= phys && phys < regionP + length) {
      // offset counts the bytes in earlier pieces: in that example, an address $10 into the second
      // piece gives $110.
      return {Level2ModuleId(ram, begin, mapping), phys - regionP + offset};
    }
    remaining -= length;
    offset += length;
    // After a piece that was cut at a block end, this is the start of the next 8K slot, which may
    // map to a block anywhere in RAM.
    region += length;
  }
  return {};
}

ModuleOffset FromModuleDirectory(Rammer& ram, uint32_t phys) {
  const PhysicalView physical(ram);
  uint32_t start = physical.Word(L2_D_ModDir);
  uint32_t end = physical.Word(L2_D_ModDirEnd);
  if (start == 0 || end == 0) return {"==", phys};
  for (uint32_t entry = start; entry < end; entry += L2_MD_SIZE) {
    uint32_t image = physical.Word(entry + L2_MD_MPDAT);
    uint32_t begin = physical.Word(entry + L2_MD_MPtr);
    if (image == 0 || begin == 0) continue;
    Mapping mapping = MappingAt(physical, image);
    // Unlike an empty entry, which is skipped, a module without its sync word ends the whole
    // search.
    if (ram.Peek2WithMapping(begin, mapping) != OS9_SYNC) return {"=m=", phys};
    if (auto found = FindInPieces(ram, physical.mask, begin, mapping, phys); !found.Name.empty()) return found;
  }
  return {"==", phys};
}

// Replaces the earlier scan entirely; modules found only there are no longer reported from it.
void TakePicture(Rammer& ram, Level2Modules& state, int next) {
  state.l2bootModules = ScanRamForMemoryModules(ram.GetTrackRam());
  state.l2state = next;
}

}  // namespace

Mapping GetMappingFromTable(Rammer& ram, uint32_t addr) { return MappingAt(PhysicalView(ram), addr); }

std::string Os9StringWithMapping(Rammer& ram, uint32_t addr, const Mapping& mapping) {
  return Os9StringVia(addr, [&](uint64_t a) { return ram.Peek1WithMapping(static_cast<uint32_t>(a), mapping); });
}

std::string Level2ModuleId(Rammer& ram, uint32_t begin, const Mapping& mapping) {
  uint32_t size = ram.Peek2WithMapping(begin + 2, mapping);
  // The id text takes the last three bytes of the module, from end - 3 to end - 1, and the name at
  // the offset stored in the word at begin + 4.
  uint32_t end = begin + size;
  return ModuleIdText(Os9StringWithMapping(ram, begin + ram.Peek2WithMapping(begin + 4, mapping), mapping), size,
                      ram.Peek1WithMapping(end - 3, mapping), ram.Peek1WithMapping(end - 2, mapping),
                      ram.Peek1WithMapping(end - 1, mapping));
}

ModuleOffset Level2MemoryModuleOf(Rammer& ram, Level2Modules& state, uint32_t phys) {
  // Only the low 16 bits decide on a change of state; the searches use the full address.
  const uint32_t p = phys & 0xFFFF;
  // Pictures of RAM at boot: at the first lookup, at the first one above the
  // boot track's load address, and at the first one below it after that.
  switch (state.l2state) {
    case l2stateNew:
      TakePicture(ram, state, l2state_2xxx);
      // The first lookup only takes the scan and gives an empty answer; searching starts with the
      // second.
      return {};
    case l2state_2xxx:
      if (p > Track35BootAddress) TakePicture(ram, state, l2state_Exxx);
      return SearchScannedModuleInfo(state.l2bootModules, phys, ram.GetTrackRam());
    case l2state_Exxx:
      // An address equal to Track35BootAddress sets off neither this scan nor the one before it.
      if (p >= 0x0401 && p < Track35BootAddress) TakePicture(ram, state, l2state_ModDir);
      return SearchScannedModuleInfo(state.l2bootModules, phys, ram.GetTrackRam());
    default:
      break;
  }
  // The last scan has priority; the directory is walked only for addresses it does not cover.
  if (auto found = SearchScannedModuleInfo(state.l2bootModules, phys, ram.GetTrackRam()); !found.Name.empty()) {
    return found;
  }
  return FromModuleDirectory(ram, phys);
}

std::string Os9Level2::CurrentHardwareMMap() {
  auto ram = the_ram.load();
  const uint32_t io = ram->IoPhys();
  // Without this bit the mapping registers are not read and the answer is "No".
  if (!(ram->PPeek1(io + 0x90) & kInit0MmuOn)) return "No";
  const uint32_t task = ram->PPeek1(io + 0x91) & 1;
  uint8_t r[8];
  // Each task has eight registers: task 0 uses io + 0xA0 to 0xA7, task 1 io + 0xA8 to 0xAF.
  for (uint32_t i = 0; i < 8; ++i) r[i] = ram->PPeek1(io + 0xA0 + 8 * task + i);
  return core::Format("T%x(%x %x %x %x  %x %x %x %x)", task, r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
}

ModuleOffset Os9Level2::MemoryModuleOf(uint32_t phys) {
  return Level2MemoryModuleOf(*the_ram.load(), level2Modules, phys);
}

std::string Os9Level2::Os9String(uint32_t addr) { return ::Os9String(addr, the_ram.load()->GetTrackRam()); }

std::string Os9Level2::FormatOs9StringFromRam(uint32_t addr) {
  auto ram = the_ram.load();
  return FormatOs9String(addr, [&ram](uint64_t a) { return ram->LPeek1(static_cast<uint32_t>(a)); });
}

// Without the leading :: the lookup would stop at this member, which takes no Rammer.
Mapping Os9Level2::GetMappingFromTable(uint32_t addr) { return ::GetMappingFromTable(*the_ram.load(), addr); }

std::string Os9Level2::ModuleId(uint32_t begin, const Mapping& mapping) {
  return Level2ModuleId(*the_ram.load(), begin, mapping);
}

std::string Os9Level2::Os9StringWithMapping(uint32_t addr, const Mapping& mapping) {
  return ::Os9StringWithMapping(*the_ram.load(), addr, mapping);
}

Os9EventText Os9Level2::FormatCall(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) {
  return FormatOs9Call(os9num, call, datas, [this](uint32_t a) { return FormatOs9StringFromRam(a); });
}

Os9EventText Os9Level2::FormatReturn(uint8_t os9num, const Os9ApiCall* call, EventDatas datas) {
  return FormatOs9Return(os9num, call, datas, [this](uint32_t a) { return FormatOs9StringFromRam(a); });
}
