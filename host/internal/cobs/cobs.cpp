#include "cobs/cobs.h"

#include <algorithm>
#include <cstring>

namespace cobs {

std::atomic<bool> UseChecksums{true};

namespace {

// Made once and shared, so that a noisy line does not allocate per bad frame.
struct Errors {
  core::Error zeroInPayload = core::Error::New("cobs: unexpected zero byte in payload");
  core::Error pastEnd = core::Error::New("cobs: code byte points past end of payload");
  core::Error zeroInData = core::Error::New("cobs: unexpected zero byte in data");
  core::Error checksum = core::Error::New("cobs: checksum mismatch");
};
const Errors& errs() {
  static const Errors e;
  return e;
}

uint8_t sum8(std::span<const uint8_t> b) {
  uint8_t s = 0;
  for (uint8_t x : b) s = static_cast<uint8_t>(s + x);
  return s;
}

// Stuffs its input, fed in pieces, into an output sized once for all of it.
// A block that reaches 254 non-zero bytes is closed at once with code 0xFF,
// even when it ends the input: the encoding then ends with an extra 0x01.
class Stuffer {
 public:
  explicit Stuffer(size_t n) : out_(n + n / 254 + 1) { w_ = 1; }

  void Feed(const uint8_t* p, size_t len) {
    uint8_t* out = out_.data();
    while (len > 0) {
      size_t take = std::min<size_t>(0xFF - code_, len);
      const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, take));
      size_t run = zero ? static_cast<size_t>(zero - p) : take;
      std::memcpy(out + w_, p, run);
      w_ += run;
      code_ += run;
      p += run;
      len -= run;
      if (code_ == 0xFF || zero) {
        closeBlock(out);
        if (zero) {
          ++p;
          --len;
        }
      }
    }
  }

  core::Bytes Finish() && {
    out_[codePos_] = static_cast<uint8_t>(code_);
    out_.resize(w_);
    return std::move(out_);
  }

 private:
  void closeBlock(uint8_t* out) {
    out[codePos_] = static_cast<uint8_t>(code_);
    codePos_ = w_++;
    code_ = 1;
  }

  core::Bytes out_;
  size_t w_ = 0;
  size_t codePos_ = 0;
  size_t code_ = 1;
};

core::Result<core::Bytes> decodeRaw(std::span<const uint8_t> frame) {
  const size_t n = frame.size();
  core::Bytes out(n);
  const uint8_t* f = frame.data();
  uint8_t* o = out.data();
  size_t w = 0;
  size_t p = 0;
  while (p < n) {
    const size_t c = f[p];
    if (c == 0) return errs().zeroInPayload;
    if (c > n - p) return errs().pastEnd;
    if (std::memchr(f + p + 1, 0, c - 1) != nullptr) return errs().zeroInData;
    std::memcpy(o + w, f + p + 1, c - 1);
    w += c - 1;
    // Each block but the last stands for a zero after it, unless it was
    // cut at 254 bytes.
    if (c < n - p && c != 0xFF) o[w++] = 0;
    p += c;
  }
  out.resize(w);
  return out;
}

}  // namespace

core::Bytes Encode(std::span<const uint8_t> packet) {
  if (!UseChecksums.load(std::memory_order_relaxed)) {
    Stuffer s(packet.size());
    s.Feed(packet.data(), packet.size());
    return std::move(s).Finish();
  }
  const uint8_t check = static_cast<uint8_t>(~sum8(packet));
  Stuffer s(packet.size() + 1);
  s.Feed(packet.data(), packet.size());
  s.Feed(&check, 1);
  return std::move(s).Finish();
}

core::Result<core::Bytes> Decode(std::span<const uint8_t> frame) {
  auto r = decodeRaw(frame);
  if (!r.ok() || !UseChecksums.load(std::memory_order_relaxed)) return r;
  core::Bytes& b = r.value();
  if (b.size() < 2 || sum8(b) != 0xFF) return errs().checksum;
  b.pop_back();
  return r;
}

}  // namespace cobs
