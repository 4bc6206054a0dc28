// The CoCo 3 mirror: up to 256K seen through the GIME's MMU. The GIME's
// registers live in the array's I/O page, where the CPU's writes put them,
// and every translation is derived from those bytes at the moment of access.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mirror/ram.h"

inline constexpr uint32_t COCO3_RAM_SIZE = 262144;
inline constexpr uint32_t COCO3_RAM_MASK = 0x3FFFF;
inline constexpr uint32_t COCO3_IO_PHYS = 0x3FF00;

// OS-9 Level 2: the current-process pointer and offsets in the process
// descriptor and the module header.
inline constexpr uint32_t L2_D_Proc = 0x0050;
inline constexpr uint32_t L2_P_ID = 0;
inline constexpr uint32_t L2_P_PModul = 0x11;
inline constexpr uint32_t L2_M_Name = 4;

class Coco3Ram final : public Rammer {
 public:
  std::string CurrentMapString() override;
  void Dump() override { DumpTo(2); }
  TrackRam GetTrackRam() override { return TrackRam(trackRam.data(), activeMask() + 1); }
  uint32_t IoPhys() override { return activeMask() - 0xFF; }
  uint8_t LPeek1(uint32_t a) override { return Peek1(a); }
  uint32_t LPeek2(uint32_t a) override { return Peek2(a); }
  uint32_t MapAddrWithMapping(uint32_t a, const Mapping& m) override {
    return (a & 0x1FFF) | (m[(a >> 13) & 7] << 13);
  }
  uint8_t PPeek1(uint32_t p) override { return at(p); }
  uint32_t PPeek2(uint32_t p) override { return uint32_t{at(p)} << 8 | at(p + 1); }
  // Logical addresses wrap at 64K, as the CPU's do: a word read at $FFFF
  // takes its low byte from $0000.
  uint8_t Peek1(uint32_t a) override { return at(PhysicalAddrWithMmu(a & 0xFFFF)); }
  uint8_t Peek1WithMapping(uint32_t a, const Mapping& m) override;
  uint32_t Peek2(uint32_t a) override { return uint32_t{Peek1(a)} << 8 | Peek1(a + 1); }
  uint32_t Peek2WithMapping(uint32_t a, const Mapping& m) override {
    return uint32_t{Peek1WithMapping(a, m)} << 8 | Peek1WithMapping(a + 1, m);
  }
  uint32_t Physical(uint32_t a) override { return PhysicalAddrWithMmu(a & 0xFFFF); }
  void Poke1(uint32_t address, uint8_t data) override;
  uint32_t RamMask() override { return activeMask(); }
  uint32_t RamSize() override { return activeMask() + 1; }
  std::string Who() override;

  // The physical address behind logical a (below 0x10000) with the live GIME state.
  uint32_t PhysicalAddrWithMmu(uint32_t a);
  // The eight MMU registers of task 0 ($FFA0-$FFA7) or task 1 ($FFA8-$FFAF).
  Mapping HalfNumberToMapping(uint8_t task);
  uint8_t Peek1WithHalf(uint32_t a, uint8_t task) { return Peek1WithMapping(a, HalfNumberToMapping(task)); }
  uint32_t Peek2WithHalf(uint32_t a, uint8_t task) { return Peek2WithMapping(a, HalfNumberToMapping(task)); }
  // Writes every non-zero row of the whole array to fd, between two framing lines.
  void DumpTo(int fd);

  // The guest runs from its ROM (Color BASIC).
  bool GimeRomMode() const { return gimeRomMode.load(std::memory_order_relaxed); }
  void SetGimeRomMode(bool on) { gimeRomMode.store(on, std::memory_order_relaxed); }
  // The board reports a 256K MMU.
  bool Mmu256K() const { return mmu256K.load(std::memory_order_relaxed); }
  void SetMmu256K(bool on) { mmu256K.store(on, std::memory_order_relaxed); }
  // Records a value of PIA1 control register B seen elsewhere than in Poke1.
  void SetPia1Crb(uint8_t crb) { pia1.Set(crb); }
  // The guest runs Color BASIC in its ROM mode with the text screen in view.
  bool IsCoco3BasicMode() const { return isCoco3BasicMode(); }

 private:
  uint32_t activeMask() const;
  bool isCoco3BasicMode() const;
  uint8_t at(uint32_t p) const { return LoadByte(trackRam[p & activeMask()]); }
  // Block numbers above the active size fold down.
  uint32_t physicalAddrAtBlock(uint32_t block, uint32_t offset) const {
    return ((block << 13) | (offset & 0x1FFF)) & activeMask();
  }
  uint8_t gime(uint32_t reg) const { return LoadByte(trackRam[(activeMask() - 0xFF) + (reg & 0xFF)]); }

  std::array<RamByte, COCO3_RAM_SIZE> trackRam{};
  std::atomic<bool> gimeRomMode{false};
  std::atomic<bool> mmu256K{false};
  Pia1State pia1;
};

// Start-up's CoCo 3 mirror, prepared as a ROM-booted machine: gimeRomMode
// unless bootmode has bit 0x400, and the MMU registers of both tasks preset.
std::shared_ptr<Coco3Ram> NewStartupCoco3Ram();
