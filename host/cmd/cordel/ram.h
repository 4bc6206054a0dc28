// The host mirror of the board's RAM.
#pragma once

#include <atomic>
#include <memory>

class Rammer {
 public:
  virtual ~Rammer() = default;
  // Writes a description of the mirror to stderr.
  virtual void Dump() = 0;
};

// The current mirror; replaced whole, loaded once per operation.
extern std::atomic<std::shared_ptr<Rammer>> the_ram;
