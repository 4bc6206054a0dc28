/*
 * Moves bytes between threads in two ways, each guarded by one mutex and one condition variable.
 * In the unbuffered pipe a read copies straight out of the pending write's memory, and the write
 * stays blocked until nothing is left or the reader closes. The buffered pipe copies written bytes
 * into a vector, which reads drain from a moving head index.
 */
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

const Error& ErrPipeFull() {
  static const Error e = Error::New("io: pipe buffer full");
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
  // Pending bytes win over end of input, so closing the writer does not cut off a write already in
  // progress.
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
  // From here other writes wait. The caller's memory is borrowed, not copied, so this call must
  // not return before the pointer is cleared again.
  p_->writing = true;
  p_->data = data;
  p_->len = n;
  p_->cv.notify_all();
  p_->cv.wait(l, [&] { return p_->len == 0 || p_->readerClosed; });
  // Bytes left over mean the reader closed early. A reader that took the last byte and then closed
  // still counts as success.
  bool failed = p_->len != 0;
  p_->len = 0;
  p_->data = nullptr;
  p_->writing = false;
  // Wakes writes waiting for their turn.
  p_->cv.notify_all();
  return failed ? ErrClosedPipe() : Error();
}

void PipeWriter::Close() {
  std::lock_guard<std::mutex> l(p_->mu);
  p_->writerClosed = true;
  p_->cv.notify_all();
}

Result<size_t> BufferedPipe::Read(uint8_t* buf, size_t n) {
  std::unique_lock<std::mutex> l(mu_);
  cv_.wait(l, [&] { return head_ < buf_.size() || writeClosed_ || closed_; });
  if (closed_) return ErrClosedPipe();
  if (head_ == buf_.size()) return ErrEOF();
  size_t k = std::min(n, buf_.size() - head_);
  std::memcpy(buf, buf_.data() + head_, k);
  head_ += k;
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  }
  return k;
}

Error BufferedPipe::Write(const uint8_t* p, size_t n) {
  std::lock_guard<std::mutex> l(mu_);
  if (writeClosed_ || closed_) return ErrClosedPipe();
  // Subtracting from the capacity avoids the overflow that adding n could cause. With capacity 8
  // and 7 bytes held, 2 > 1 is refused.
  if (n > cap_ - (buf_.size() - head_)) return ErrPipeFull();
  if (n == 0) return Error();
  // Taken bytes are dropped once they are the larger part, so moving the
  // rest down stays cheap over many writes.
  if (head_ > 0 && head_ >= buf_.size() - head_) {
    // With 8 bytes stored and 5 taken, only 3 move down.
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  buf_.insert(buf_.end(), p, p + n);
  cv_.notify_all();
  return Error();
}

void BufferedPipe::CloseWrite() {
  std::lock_guard<std::mutex> l(mu_);
  writeClosed_ = true;
  cv_.notify_all();
}

void BufferedPipe::Close() {
  std::lock_guard<std::mutex> l(mu_);
  closed_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  head_ = 0;
  cv_.notify_all();
}

size_t BufferedPipe::Buffered() {
  std::lock_guard<std::mutex> l(mu_);
  return buf_.size() - head_;
}

}  // namespace core
