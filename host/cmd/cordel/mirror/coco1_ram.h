// The flat 64K mirror: a CoCo 1/2, or OS-9 Level 1.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "mirror/ram.h"

inline constexpr uint32_t COCO1_RAM_SIZE = 65536;
inline constexpr uint32_t COCO1_RAM_MASK = 0xFFFF;
inline constexpr uint32_t COCO1_IO_PHYS = 0xFF00;

// OS-9 Level 1: the current-process pointer and the process id's offset.
inline constexpr uint32_t L1_D_Proc = 0x004B;
inline constexpr uint32_t L1_P_ID = 0;

// Serial numbers that tell one RAM dump from the next.
extern std::atomic<uint32_t> LastSerialNumber;
uint32_t MintSerial();

// Held for the whole of a DumpRam, by every instance, so dumps never interleave.
extern std::mutex Coco1Ram_Coco1Ram_Mutex;

class Coco1Ram final : public Rammer {
 public:
  std::string CurrentMapString() override { return ""; }
  void Dump() override { DumpRam(); }
  TrackRam GetTrackRam() override { return TrackRam(trackRam); }
  uint32_t IoPhys() override { return COCO1_IO_PHYS; }
  uint8_t LPeek1(uint32_t a) override { return Peek1(a); }
  uint32_t LPeek2(uint32_t a) override { return Peek2(a); }
  uint32_t MapAddrWithMapping(uint32_t a, const Mapping&) override { return a; }
  uint8_t PPeek1(uint32_t p) override { return Peek1(p); }
  uint32_t PPeek2(uint32_t p) override { return Peek2(p); }
  uint8_t Peek1(uint32_t a) override { return LoadByte(trackRam[a & COCO1_RAM_MASK]); }
  uint8_t Peek1WithMapping(uint32_t a, const Mapping&) override { return Peek1(a); }
  uint32_t Peek2(uint32_t a) override { return uint32_t{Peek1(a)} << 8 | Peek1(a + 1); }
  uint32_t Peek2WithMapping(uint32_t a, const Mapping&) override { return Peek2(a); }
  uint32_t Physical(uint32_t a) override { return a; }
  void Poke1(uint32_t address, uint8_t data) override;
  uint32_t RamMask() override { return COCO1_RAM_MASK; }
  uint32_t RamSize() override { return COCO1_RAM_SIZE; }
  std::string Who() override;

  // Logs the non-zero rows of the array between two numbered framing lines.
  void DumpRam();
  // Records a value of PIA1 control register B seen elsewhere than in Poke1.
  void SetPia1Crb(uint8_t crb) { pia1.Set(crb); }

 private:
  std::array<RamByte, COCO1_RAM_SIZE> trackRam{};
  Pia1State pia1;
};
