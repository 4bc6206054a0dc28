// Byte readers and writers, and a synchronous in-memory pipe: a write
// returns once the reading side has taken every byte.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "core/error.h"

namespace core {

class Reader {
 public:
  virtual ~Reader() = default;
  // At least one byte, or an error (end of input included).
  virtual Result<size_t> Read(uint8_t* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Error Write(const uint8_t* p, size_t n) = 0;
};

// The error a closed pipe gives.
const Error& ErrClosedPipe();
// The error a read gives at end of input.
const Error& ErrEOF();

class Pipe;
class PipeReader : public Reader {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  void Close();

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeWriter : public Writer {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  Error Write(const uint8_t* p, size_t n) override;
  // The reader sees end of input once it has taken what was written.
  void Close();

 private:
  std::shared_ptr<Pipe> p_;
};

struct PipeEnds {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};
PipeEnds NewPipe();

class Pipe {
 private:
  friend class PipeReader;
  friend class PipeWriter;
  friend PipeEnds NewPipe();
  std::mutex mu;
  std::condition_variable cv;
  const uint8_t* data = nullptr;  // the pending write, owned by the writer
  size_t len = 0;
  bool writerClosed = false, readerClosed = false;
  bool writing = false;
};

}  // namespace core
