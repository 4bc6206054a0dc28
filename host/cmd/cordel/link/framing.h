// The framing every connection to the board uses: COBS-encoded messages ended
// by 0x00, the greeting at every open, and a deframer with a length limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "core/error.h"
#include "core/format.h"

// One message as it goes on the wire: COBS-encoded, then the 0x00 delimiter.
core::Bytes FrameMessage(const core::Bytes& msg);

// What every open sends first: a bare 0x00 (ending whatever the board had
// half-read), then the framed T_HELLO.
core::Bytes Greeting();

// What a deframer does with a frame that grows past its limit.
enum class FrameOverflow {
  DropLogged,  // drop it up to its delimiter and log one line
  DropSilent,  // drop it up to its delimiter
  Restart,     // forget what was gathered and go on gathering
};

class Deframer {
 public:
  // Called with each decoded frame, or with the decoder's error.
  using OnFrame = std::function<void(core::Result<core::Bytes>)>;

  Deframer(size_t limit, FrameOverflow overflow) : limit_(limit), overflow_(overflow) {}

  // Feeds received bytes; empty frames (two 0x00 in a row) are skipped.
  void Feed(const uint8_t* data, size_t n, const OnFrame& onFrame);
  // Forgets a partly gathered frame: a new connection starts clean.
  void Reset();

 private:
  size_t limit_;
  FrameOverflow overflow_;
  core::Bytes frame_;
  bool tooLong_ = false;
};
