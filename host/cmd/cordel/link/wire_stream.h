// A wire as a byte stream over file descriptors, with reads and writes that
// another task can interrupt.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "core/error.h"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte; an error at end of input, on failure or once closed.
  virtual core::Result<size_t> Read(uint8_t* buf, size_t n) = 0;
  // Writes all n bytes in one go (as far as the descriptor allows).
  virtual core::Error Write(const uint8_t* p, size_t n) = 0;
  // Wakes blocked reads and writes, then closes; later calls return no error.
  virtual core::Error Close() = 0;
};

using StreamPtr = std::shared_ptr<Stream>;

// Closes s on a task of its own and waits at most limit for it (a device's
// close can hang); without a thread for that, closes it here. Whether the
// close ended in time.
bool CloseWithin(const StreamPtr& s, std::chrono::milliseconds limit);

// Reads from one descriptor and writes to another (they may be the same).
// Both are made non-blocking; waits go through poll() with an eventfd so that
// Close() never closes a descriptor another task is blocked on.
class FdStream : public Stream {
 public:
  FdStream(int readFd, int writeFd);
  ~FdStream() override;
  core::Result<size_t> Read(uint8_t* buf, size_t n) override;
  core::Error Write(const uint8_t* p, size_t n) override;
  core::Error Close() override;

 protected:
  // Runs once, after blocked calls have left and before the descriptors close.
  std::function<core::Error()> beforeClose_;
  // Runs once, after the descriptors closed; its result is Close()'s.
  std::function<core::Error()> afterClose_;
  int readFd_, writeFd_;

 private:
  bool Enter();
  void Leave();
  int wakeFd_;
  std::mutex mu_;
  std::condition_variable idle_;
  int inside_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  core::Error closeResult_;
};

