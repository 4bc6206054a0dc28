// Byte readers and writers, a synchronous in-memory pipe (a write returns
// once the reading side has taken every byte) and a bounded buffered one (a
// write never waits).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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
// The error of a write to a buffered pipe that has no room for it.
const Error& ErrPipeFull();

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

// A bounded buffer between a writer that must never wait and a reader that
// may wait on anything: a write keeps all of its bytes or, when they would
// not fit within the capacity, none of them (ErrPipeFull).
class BufferedPipe : public Reader, public Writer {
 public:
  explicit BufferedPipe(size_t capacity) : cap_(capacity) {}

  // Waits for at least one byte; ErrEOF once the writing side closed and
  // everything was taken.
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Error Write(const uint8_t* p, size_t n) override;
  // The reader sees end of input once it has taken what was written.
  void CloseWrite();
  // Drops what is buffered: a waiting and every later read or write fails.
  void Close();
  size_t Buffered();

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;  // bytes of buf_ already taken
  bool writeClosed_ = false, closed_ = false;
};

}  // namespace core
