// A bound on how many of something are open at once: a place is taken at
// once or not at all, and given back once.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>

class ConnectionBound {
  struct Count {
    explicit Count(size_t m) : max(m) {}
    const size_t max;
    std::atomic<size_t> used{0};
  };

 public:
  // One place, given back by Release or on destruction. A slot is used by
  // one thread at a time; the bound it came from may be used by any.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& o) noexcept : count_(std::move(o.count_)) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        Release();
        count_ = std::move(o.count_);
      }
      return *this;
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Release(); }
    void Release() {
      if (auto c = std::exchange(count_, nullptr)) c->used.fetch_sub(1);
    }
    explicit operator bool() const { return count_ != nullptr; }

   private:
    friend class ConnectionBound;
    explicit Slot(std::shared_ptr<Count> c) : count_(std::move(c)) {}
    std::shared_ptr<Count> count_;
  };

  explicit ConnectionBound(size_t max) : count_(std::make_shared<Count>(max)) {}

  // A place, or an empty slot when all are taken.
  Slot TryTake() {
    size_t n = count_->used.load();
    do {
      if (n >= count_->max) return Slot();
    } while (!count_->used.compare_exchange_weak(n, n + 1));
    return Slot(count_);
  }
  size_t InUse() const { return count_->used.load(); }

 private:
  std::shared_ptr<Count> count_;
};
