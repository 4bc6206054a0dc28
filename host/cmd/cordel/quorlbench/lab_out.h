// The lab's text output: lines gather in a buffer that the handlers flush
// after each message, so a burst of trace records costs one write.
#pragma once

#include <string>
#include <string_view>

class LabOut {
 public:
  // fd < 0 keeps everything in Text() (for tests and benchmarks).
  explicit LabOut(int fd) : fd_(fd) {}
  LabOut(const LabOut&) = delete;
  LabOut& operator=(const LabOut&) = delete;
  ~LabOut() { Flush(); }

  void Write(std::string_view s) {
    buf_.append(s);
    if (fd_ >= 0 && buf_.size() >= kFlushAt) Flush();
  }
  // The buffer, for building a line in place; call Written() after.
  std::string& Buffer() { return buf_; }
  void Written() {
    if (fd_ >= 0 && buf_.size() >= kFlushAt) Flush();
  }
  void Flush();
  // What was written so far (fd < 0 only).
  const std::string& Text() const { return buf_; }
  void Clear() { buf_.clear(); }

 private:
  static constexpr size_t kFlushAt = 64 * 1024;
  int fd_;
  std::string buf_;
};
