// What the console knows of the guest operating system.
#pragma once

#include <memory>

class Personality {
 public:
  virtual ~Personality() = default;
};

// No operating system known.
class Plain : public Personality {};
class Os9Level1 : public Personality {};
class Os9Level2 : public Personality {};
