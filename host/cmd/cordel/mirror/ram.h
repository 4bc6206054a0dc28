// The host mirror of the board's RAM.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "core/format.h"

// One byte of a mirror. The main loop writes while the web console, the text
// daemon and the loaders read, so every byte is accessed atomically (relaxed).
using RamByte = std::atomic<uint8_t>;
// A live view of a mirror's physical array: writes through it change the mirror.
using TrackRam = std::span<RamByte>;

// An MMU task map: entry i is the physical 8K block behind logical block i
// (logical addresses i*0x2000 .. i*0x2000+0x1FFF).
using Mapping = std::array<uint32_t, 8>;

// The SAM control bits: bit n is pair n ($FFC0+2n clears, $FFC1+2n sets).
// Process-wide, so it survives every replacement of the mirror.
extern std::atomic<uint32_t> SamBits;

class Rammer {
 public:
  virtual ~Rammer() = default;

  // One-line description of the MMU state, for OS-9 trace lines.
  virtual std::string CurrentMapString() = 0;
  // Writes a description of the mirror for a post-mortem.
  virtual void Dump() = 0;
  // The live physical array, as long as the active size.
  virtual TrackRam GetTrackRam() = 0;
  // Where the I/O page ($FF00-$FFFF of the CPU's map) lies in the array.
  virtual uint32_t IoPhys() = 0;
  virtual uint8_t LPeek1(uint32_t logical) = 0;
  virtual uint32_t LPeek2(uint32_t logical) = 0;
  virtual uint32_t MapAddrWithMapping(uint32_t logical, const Mapping& m) = 0;
  virtual uint8_t PPeek1(uint32_t physical) = 0;
  virtual uint32_t PPeek2(uint32_t physical) = 0;
  virtual uint8_t Peek1(uint32_t logical) = 0;
  virtual uint8_t Peek1WithMapping(uint32_t logical, const Mapping& m) = 0;
  // Words are big-endian, as the 6809 stores them.
  virtual uint32_t Peek2(uint32_t logical) = 0;
  virtual uint32_t Peek2WithMapping(uint32_t logical, const Mapping& m) = 0;
  // Translation of a CPU address through the live map.
  virtual uint32_t Physical(uint32_t logical) = 0;
  // Records a byte the guest CPU wrote.
  virtual void Poke1(uint32_t logical, uint8_t data) = 0;
  // Mask of valid physical addresses (active size - 1).
  virtual uint32_t RamMask() = 0;
  virtual uint32_t RamSize() = 0;
  // Short name of the guest's current OS-9 process.
  virtual std::string Who() = 0;

  // Counts writes to the mirror, so a reader can skip a rescan when nothing
  // changed. Poke1 counts itself; whoever writes through GetTrackRam calls
  // NoteWrite after the bytes are in.
  uint64_t WriteGeneration() const { return generation_.load(std::memory_order_acquire); }
  void NoteWrite() { generation_.fetch_add(1, std::memory_order_release); }

 private:
  std::atomic<uint64_t> generation_{0};
};

// The current mirror; replaced whole, loaded once per operation.
extern std::atomic<std::shared_ptr<Rammer>> the_ram;

// Monotonic nanoseconds of the last write cycle seen (0: none yet): the trace
// stamps it, the live screen sync waits for the writes to stop.
extern std::atomic<int64_t> LastWriteCycleTime;

// Copies bytes into ram at start; a copy that would run past the end is
// dropped whole (returns false).
bool CopyToTrackRam(TrackRam ram, uint64_t start, std::span<const uint8_t> bytes);
// The n bytes of ram from start, cut at the end of the array.
core::Bytes CopyFromTrackRam(TrackRam ram, uint64_t start, uint64_t n);

// Relaxed byte access for the models.
inline uint8_t LoadByte(const RamByte& b) { return b.load(std::memory_order_relaxed); }
inline void StoreByte(RamByte& b, uint8_t v) { b.store(v, std::memory_order_relaxed); }

// PIA1 control register B as last written, shared by both models: while it
// selects the data direction register (bit 2 clear), writes to $FF22 miss
// the data register.
class Pia1State {
 public:
  bool Valid() const { return valid_.load(std::memory_order_relaxed); }
  uint8_t Crb() const { return crb_.load(std::memory_order_relaxed); }
  void Set(uint8_t crb) {
    crb_.store(crb, std::memory_order_relaxed);
    valid_.store(true, std::memory_order_relaxed);
  }

 private:
  std::atomic<bool> valid_{false};
  std::atomic<uint8_t> crb_{0};
};

// Where a guest write at a (masked to 16 bits) goes, after its effect on
// SamBits and PIA1 is applied: on to the address written (Pass), to the
// I/O-page register *ioReg (PIA1 port B, whatever image was written), or
// nowhere (Drop).
enum class GuestWrite { Pass, IoRegister, Drop };
GuestWrite RouteGuestWrite(uint32_t a, uint8_t data, Pia1State& pia1, uint32_t* ioReg);

// Loads one 16-byte row starting at src; returns whether any byte is non-zero.
bool LoadRow(const RamByte* src, uint8_t (&row)[16]);
