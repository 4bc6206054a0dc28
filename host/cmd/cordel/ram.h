// The host mirror of the board's RAM.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class Rammer {
 public:
  virtual ~Rammer() = default;
  // Writes a description of the mirror to stderr.
  virtual void Dump() = 0;
  virtual void Poke1(uint32_t addr, uint8_t v) = 0;
  virtual uint8_t Peek1(uint32_t addr) = 0;
  // The physical address of a logical (CPU) address.
  virtual uint32_t Physical(uint32_t addr) = 0;
};

// The current mirror; replaced whole, loaded once per operation.
extern std::atomic<std::shared_ptr<Rammer>> the_ram;

std::shared_ptr<Rammer> NewCoco1Ram();
std::shared_ptr<Rammer> NewCoco3Ram();
