// Bounded, closable channels with blocking send, try-send, timed receive,
// bulk transfer and a select over several channels.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

namespace core {

// Wakes a select waiting on several channels.
struct Waker {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  void Fire() {
    std::lock_guard<std::mutex> l(mu);
    fired = true;
    cv.notify_all();
  }
};

class ChanBase {
 public:
  virtual ~ChanBase() = default;

 protected:
  friend class Select;
  void AddWaker(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    wakers_.push_back(w);
  }
  void RemoveWaker(Waker* w) {
    std::lock_guard<std::mutex> l(mu_);
    wakers_.erase(std::remove(wakers_.begin(), wakers_.end(), w), wakers_.end());
  }
  // Called with mu_ held.
  void FireWakers() {
    for (Waker* w : wakers_) w->Fire();
  }
  std::mutex mu_;
  std::vector<Waker*> wakers_;
};

template <class T>
class Chan : public ChanBase {
 public:
  // A capacity of 0 behaves as 1: senders never wait for a receiver.
  explicit Chan(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Blocks while full. False when the channel is closed.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    notFull_.wait(l, [&] { return closed_ || q_.size() < cap_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    FireWakers();
    return true;
  }

  // False when full or closed.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    FireWakers();
    return true;
  }

  // Sends all of n values, waiting for room as needed. Returns how many were
  // sent (fewer only when the channel was closed).
  size_t SendMany(const T* p, size_t n) {
    size_t sent = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (sent < n) {
      notFull_.wait(l, [&] { return closed_ || q_.size() < cap_; });
      if (closed_) break;
      size_t room = std::min(cap_ - q_.size(), n - sent);
      q_.insert(q_.end(), p + sent, p + sent + room);
      sent += room;
      notEmpty_.notify_all();
      FireWakers();
    }
    return sent;
  }

  // Like SendMany, but waits for room at most timeout in all.
  template <class Rep, class Period>
  size_t SendManyFor(const T* p, size_t n, std::chrono::duration<Rep, Period> timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t sent = 0;
    std::unique_lock<std::mutex> l(mu_);
    while (sent < n) {
      if (!notFull_.wait_until(l, deadline, [&] { return closed_ || q_.size() < cap_; })) break;
      if (closed_) break;
      size_t room = std::min(cap_ - q_.size(), n - sent);
      q_.insert(q_.end(), p + sent, p + sent + room);
      sent += room;
      notEmpty_.notify_all();
      FireWakers();
    }
    return sent;
  }

  // Blocks until a value arrives; nullopt once closed and drained.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait(l, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  // Like Recv, but gives up after the timeout (nullopt; see Closed()).
  template <class Rep, class Period>
  std::optional<T> RecvFor(std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait_for(l, timeout, [&] { return closed_ || !q_.empty(); });
    return PopLocked();
  }

  std::optional<T> TryRecv() {
    std::lock_guard<std::mutex> l(mu_);
    return PopLocked();
  }

  // Waits for at least one value (or the timeout), then takes up to max.
  template <class Rep, class Period>
  size_t RecvMany(T* out, size_t max, std::chrono::duration<Rep, Period> timeout) {
    std::unique_lock<std::mutex> l(mu_);
    notEmpty_.wait_for(l, timeout, [&] { return closed_ || !q_.empty(); });
    size_t n = std::min(max, q_.size());
    std::copy_n(q_.begin(), n, out);
    q_.erase(q_.begin(), q_.begin() + n);
    if (n) notFull_.notify_all();
    return n;
  }

  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    FireWakers();
  }

  bool Closed() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_;
  }
  // Closed and nothing left to receive.
  bool Drained() {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ && q_.empty();
  }
  size_t Len() {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }
  size_t Cap() const { return cap_; }

 private:
  std::optional<T> PopLocked() {
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  const size_t cap_;
  std::deque<T> q_;
  bool closed_ = false;
  std::condition_variable notEmpty_, notFull_;
};

template <class T>
using ChanPtr = std::shared_ptr<Chan<T>>;

template <class T>
ChanPtr<T> MakeChan(size_t capacity) {
  return std::make_shared<Chan<T>>(capacity);
}

// Select over receives from several channels: Wait() runs the handler of one
// ready case, picked at random among the ready ones. A closed, drained channel
// is ready and its handler receives nullopt.
class Select {
 public:
  template <class T>
  Select& Recv(Chan<T>& ch, std::function<void(std::optional<T>)> handler) {
    cases_.push_back(Case{&ch, [&ch, h = std::move(handler)]() -> bool {
                            auto v = ch.TryRecv();
                            if (v) {
                              h(std::move(v));
                              return true;
                            }
                            if (ch.Drained()) {
                              h(std::nullopt);
                              return true;
                            }
                            return false;
                          }});
    return *this;
  }

  // Blocks until one case ran.
  void Wait() { WaitUntil(std::chrono::steady_clock::time_point::max()); }

  // Returns false when the timeout passed with no case ready.
  template <class Rep, class Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) {
    return WaitUntil(std::chrono::steady_clock::now() + d);
  }

  bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
    thread_local std::minstd_rand rng(std::random_device{}());
    std::vector<size_t> order(cases_.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    for (;;) {
      std::shuffle(order.begin(), order.end(), rng);
      for (size_t k : order) {
        if (cases_[k].poll()) return true;
      }
      Waker w;
      // Unregisters on every way out, a handler's exception included.
      struct Registration {
        std::vector<Case>& cases;
        Waker* w;
        Registration(std::vector<Case>& c, Waker* wk) : cases(c), w(wk) {
          for (auto& x : cases) x.ch->AddWaker(w);
        }
        ~Registration() {
          for (auto& x : cases) x.ch->RemoveWaker(w);
        }
      };
      bool ready = false;
      {
        Registration reg(cases_, &w);
        for (size_t k : order) {
          // Re-check after registering so a send between poll and register is seen.
          if (cases_[k].poll()) {
            ready = true;
            break;
          }
        }
        if (!ready) {
          std::unique_lock<std::mutex> l(w.mu);
          if (deadline == std::chrono::steady_clock::time_point::max()) {
            w.cv.wait(l, [&] { return w.fired; });
          } else {
            w.cv.wait_until(l, deadline, [&] { return w.fired; });
          }
        }
      }
      if (ready) return true;
      if (std::chrono::steady_clock::now() >= deadline) {
        for (size_t k : order) {
          if (cases_[k].poll()) return true;
        }
        return false;
      }
    }
  }

 private:
  struct Case {
    ChanBase* ch;
    std::function<bool()> poll;
  };
  std::vector<Case> cases_;
};

}  // namespace core
