/*
 * Turns messages into zero-delimited COBS frames and gathers received bytes back into messages,
 * keeping a partial frame between calls.
 */
#include "link/framing.h"

#include "base/logging.h"
#include "cobs/cobs.h"
#include "link/message_types.h"

core::Bytes FrameMessage(const core::Bytes& msg) {
  core::Bytes f = cobs::Encode(msg);
  // COBS output holds no zero byte, so this one can only mean the end of a frame.
  f.push_back(0);
  return f;
}

core::Bytes Greeting() {
  core::Bytes g{0};
  core::Bytes hello = FrameMessage(core::Bytes{T_HELLO, 0x81, 0x00});
  g.insert(g.end(), hello.begin(), hello.end());
  return g;
}

void Deframer::Feed(const uint8_t* data, size_t n, const OnFrame& onFrame) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = data[i];
    if (b != 0) {
      if (frame_.size() < limit_) {
        frame_.push_back(b);
      } else if (overflow_ == FrameOverflow::Restart) {
        // With a limit of 8, the ninth byte discards the first eight and starts the new frame.
        frame_.clear();
        frame_.push_back(b);
      } else {
        tooLong_ = true;
      }
      continue;
    }
    if (tooLong_) {
      if (overflow_ == FrameOverflow::DropLogged) Logf("COBS decode err: frame longer than %d bytes dropped", limit_);
    } else if (!frame_.empty()) {
      onFrame(cobs::Decode(frame_));
    }
    frame_.clear();
    tooLong_ = false;
  }
}

void Deframer::Reset() {
  frame_.clear();
  tooLong_ = false;
}
