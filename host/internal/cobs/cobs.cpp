#include "cobs/cobs.h"

#include <algorithm>
#include <bit>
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

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;

uint64_t load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The high bit of each byte of the result is set where v's byte is zero.
uint64_t zeroBytes(uint64_t v) { return ~(((v & kLow7) + kLow7) | v) & kHigh; }

// The number of non-zero bytes at the start of p[0..n).
size_t nonZeroRun(const uint8_t* p, size_t n) {
  const auto* zero = static_cast<const uint8_t*>(std::memchr(p, 0, n));
  return zero ? static_cast<size_t>(zero - p) : n;
}

// The low n bytes (n <= 8) of a little-endian word.
uint64_t lowBytes(size_t n) { return n >= 8 ? ~0ULL : (1ULL << (8 * n)) - 1; }

// Stuffs its input, fed in pieces, into an output sized once for all of it.
// A block that reaches 254 non-zero bytes is closed at once with code 0xFF,
// even when it ends the input: the encoding then ends with an extra 0x01.
class Stuffer {
 public:
  explicit Stuffer(size_t n) : buf_(n + n / 254 + 1) {}

  void Feed(const uint8_t* p, size_t len) {
    // Locals, not members: byte stores may alias members and would force
    // them back to memory on every byte.
    uint8_t* out = buf_.data();
    size_t w = w_, codePos = codePos_, code = code_;
    size_t i = 0;
    while (i < len) {
      if (len - i >= 8 && !zeroBytes(load8(p + i))) {
        // A long run: find its end and move it whole.
        const size_t take = std::min<size_t>(0xFF - code, len - i);
        const size_t run = nonZeroRun(p + i, take);
        std::memcpy(out + w, p + i, run);
        w += run;
        code += run;
        i += run;
        if (code == 0xFF) {
          out[codePos] = 0xFF;
          codePos = w++;
          code = 1;
        }
        continue;
      }
      // Zeros close by: byte by byte, with no branch on the data.
      const size_t end = std::min(len, i + 8);
      for (; i < end; ++i) step(out, p[i], w, codePos, code);
    }
    w_ = w;
    codePos_ = codePos;
    code_ = code;
  }

  void FeedByte(uint8_t x) { step(buf_.data(), x, w_, codePos_, code_); }

  core::Bytes Finish() && {
    buf_[codePos_] = static_cast<uint8_t>(code_);
    buf_.resize(w_);
    return std::move(buf_);
  }

 private:
  // The code is stored on every byte, so a zero finds its block already
  // closed and becomes the next block's placeholder.
  static void step(uint8_t* out, uint8_t x, size_t& w, size_t& codePos, size_t& code) {
    out[codePos] = static_cast<uint8_t>(code);
    out[w] = x;
    // All ones on a zero byte. Masks, not ?:, which compilers turn into a
    // branch that random data mispredicts.
    const size_t zero = 0 - static_cast<size_t>(x == 0);
    codePos = (w & zero) | (codePos & ~zero);
    code = ((code + 1) & ~zero) | (zero & 1);
    ++w;
    if (code == 0xFF) {
      out[codePos] = 0xFF;
      codePos = w++;
      code = 1;
    }
  }

  core::Bytes buf_;
  size_t w_ = 1;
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
    if (c == 1) {  // a lone zero: runs of them fill blank sectors and RAM
      o[w] = 0;
      w += p + 1 < n;
      ++p;
      continue;
    }
    if (c == 0) return errs().zeroInPayload;
    if (c > n - p) return errs().pastEnd;
    const uint8_t* src = f + p + 1;
    const size_t len = c - 1;
    if (std::endian::native == std::endian::little && len <= 16 && n - p >= 17 && n - w >= 16) {
      // A short block with room around it: move 16 bytes, keep len of them.
      const uint64_t lo = load8(src), hi = load8(src + 8);
      if ((zeroBytes(lo) & lowBytes(len)) | (zeroBytes(hi) & lowBytes(len > 8 ? len - 8 : 0))) {
        return errs().zeroInData;
      }
      std::memcpy(o + w, src, 16);
    } else {
      if (nonZeroRun(src, len) != len) return errs().zeroInData;
      std::memcpy(o + w, src, len);
    }
    w += len;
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
  s.FeedByte(check);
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
