// For tests and benchmarks: an encoder of the compressed cycle stream written
// from its bit layout, independent of the decoder.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/format.h"

namespace cycletest {

class BitWriter {
 public:
  void Put(uint32_t v, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (n_ % 8 == 0) bytes_.push_back(0);
      if (v >> i & 1) bytes_.back() |= static_cast<uint8_t>(0x80 >> (n_ % 8));
      ++n_;
    }
  }
  const core::Bytes& Bytes() const { return bytes_; }

 private:
  core::Bytes bytes_;
  int n_ = 0;
};

struct Context {
  uint16_t prev = 0;
  uint16_t zone[16] = {};
  uint16_t page[256] = {};
};

enum class Op { OldRead, NewRead, Write };
struct Cyc {
  Op op;
  bool fetch;
  uint16_t addr;
  uint8_t data;
};

// Picks at random among every code that reaches the address, so each code
// and each fallback gets used.
class RefEncoder {
 public:
  explicit RefEncoder(std::mt19937& rng) : rng_(rng) {}
  void Reset() { old_ = new_ = wr_ = Context{}; }

  core::Bytes Encode(const std::vector<Cyc>& cycles, bool end) {
    BitWriter b;
    for (const Cyc& c : cycles) {
      if (c.fetch) b.Put(0b0000, 4);
      if (c.op == Op::OldRead) {
        if (c.addr == static_cast<uint16_t>(old_.prev + 1) && Coin()) {
          b.Put(0b11, 2);
          old_.prev = c.addr;
          continue;
        }
        b.Put(0b00, 2);
        Addr(b, old_, c.addr, false);
      } else {
        b.Put(c.op == Op::NewRead ? 0b01 : 0b10, 2);
        Addr(b, c.op == Op::NewRead ? new_ : wr_, c.addr, true);
        b.Put(c.data, 8);
      }
    }
    if (end) b.Put(0b0010, 4);
    return b.Bytes();
  }

 private:
  bool Coin() { return rng_() & 1; }
  static int Step(uint16_t to, uint16_t from) { return static_cast<int16_t>(static_cast<uint16_t>(to - from)); }
  static bool Fits(int d, int bits) { return d >= -(1 << (bits - 1)) && d < (1 << (bits - 1)); }

  // One code that reaches an address: a step from prev, a short delta from a
  // zone or page entry, or the full address.
  struct Way {
    enum Kind { Minus, Same, Plus, Zone, Page, Full } kind;
    uint32_t entry = 0;
    int d = 0, bits = 0;
  };

  void Addr(BitWriter& b, Context& c, uint16_t a, bool mayStep) {
    ways_.clear();
    if (mayStep && a == static_cast<uint16_t>(c.prev - 1)) ways_.push_back({Way::Minus});
    if (a == c.prev) ways_.push_back({Way::Same});
    if (mayStep && a == static_cast<uint16_t>(c.prev + 1)) ways_.push_back({Way::Plus});
    for (uint32_t z = 0; z < 16; ++z)
      for (int bits : {3, 6})
        if (Fits(Step(a, c.zone[z]), bits)) ways_.push_back({Way::Zone, z, Step(a, c.zone[z]), bits});
    // Any page entry may reach the address; try its own page, its neighbours and a few others.
    const uint32_t own = a >> 8;
    const uint32_t pages[] = {own, (own + 1) & 255, (own + 255) & 255, static_cast<uint32_t>(rng_() & 255),
                              static_cast<uint32_t>(rng_() & 255), static_cast<uint32_t>(rng_() & 255)};
    for (uint32_t p : pages)
      for (int bits : {3, 6})
        if (Fits(Step(a, c.page[p]), bits)) ways_.push_back({Way::Page, p, Step(a, c.page[p]), bits});
    ways_.push_back({Way::Full, static_cast<uint32_t>(a >> 8)});
    // The full address is always possible; favour the short codes a real encoder would pick.
    const Way w = ways_[ways_.size() > 1 && rng_() % 4 ? rng_() % (ways_.size() - 1) : ways_.size() - 1];
    auto delta = [&] {
      b.Put(w.bits == 3 ? 0b1 : 0b01, w.bits == 3 ? 1 : 2);
      b.Put(static_cast<uint32_t>(w.d) & ((1u << w.bits) - 1), w.bits);
    };
    switch (w.kind) {
      case Way::Minus:
      case Way::Same:
      case Way::Plus:
        b.Put(static_cast<uint32_t>(w.kind), 2);
        c.prev = a;
        return;
      case Way::Zone:
        b.Put(0b11, 2), b.Put(w.entry, 4), delta();
        c.zone[w.entry] = c.prev = a;
        return;
      case Way::Page:
      case Way::Full:
        b.Put(0b11, 2), b.Put(w.entry >> 4, 4), b.Put(0b00, 2), b.Put(w.entry & 15, 4);
        if (w.kind == Way::Page) {
          delta();
        } else {
          b.Put(0b00, 2), b.Put(a & 0xFF, 8);
        }
        c.page[w.entry] = c.zone[w.entry >> 4] = c.prev = a;
        return;
    }
  }

  std::vector<Way> ways_;
  std::mt19937& rng_;
  Context old_, new_, wr_;
};

}  // namespace cycletest
