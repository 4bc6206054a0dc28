#include "core/pipe.h"

#include <algorithm>
#include <cstring>

namespace core {

const Error& ErrClosedPipe() {
  static const Error e = Error::New("io: read/write on closed pipe");
  return e;
}
const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}

PipeEnds NewPipe() {
  auto p = std::make_shared<Pipe>();
  return PipeEnds{std::make_shared<PipeReader>(p), std::make_shared<PipeWriter>(p)};
}

Result<size_t> PipeReader::Read(uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> l(p_->mu);
  p_->cv.wait(l, [&] { return p_->len > 0 || p_->writerClosed || p_->readerClosed; });
  if (p_->readerClosed) return ErrClosedPipe();
  if (p_->len == 0) return ErrEOF();
  size_t k = std::min(n, p_->len);
  std::memcpy(buf, p_->data, k);
  p_->data += k;
  p_->len -= k;
  if (p_->len == 0) p_->cv.notify_all();
  return k;
}

void PipeReader::Close() {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->readerClosed = true;
  p_->cv.notify_all();
}

Error PipeWriter::Write(const uint8_t* data, size_t n) {
  std::unique_lock<std::mutex> l(p_->mu);
  // One write at a time, so the bytes of two writes never interleave.
  p_->cv.wait(l, [&] { return !p_->writing || p_->writerClosed || p_->readerClosed; });
  if (p_->writerClosed || p_->readerClosed) return ErrClosedPipe();
  if (n == 0) return Error();
  p_->writing = true;
  p_->data = data;
  p_->len = n;
  p_->cv.notify_all();
  p_->cv.wait(l, [&] { return p_->len == 0 || p_->readerClosed; });
  bool failed = p_->len != 0;
  p_->len = 0;
  p_->data = nullptr;
  p_->writing = false;
  p_->cv.notify_all();
  return failed ? ErrClosedPipe() : Error();
}

void PipeWriter::Close() {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->writerClosed = true;
  p_->cv.notify_all();
}

}  // namespace core
