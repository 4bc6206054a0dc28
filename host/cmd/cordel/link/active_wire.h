// The session's connection to the board: open with retries, hello, writer,
// reader, the deframer, and the wire closer used by the exit paths.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/board_channel.h"
#include "core/chan.h"
#include "core/format.h"
#include "link/wire_serial.h"

using ByteChan = core::Chan<uint8_t>;
using MessageChan = core::Chan<core::Bytes>;

// Frames longer than this are dropped: a peer that never sends 0x00 must not
// grow memory without end. Far above the largest message the board sends.
constexpr size_t kMaxFrame = 1 << 20;

class ActiveSerial {
 public:
  OpenSerialOptions Options;
  std::shared_ptr<ToPico> In;   // outgoing messages, 1024
  std::shared_ptr<ByteChan> Out;  // received bytes, 1024; outlives reconnects

  // Ends this connection without the lost-wire exit or a reconnect; used when
  // a new session replaces a session whose set-up failed.
  void StopQuietly();

 private:
  friend std::shared_ptr<ActiveSerial> NewActiveSerial(const OpenSerialOptions&);
  void Loop();
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  StreamPtr stream_;
};

// Copies the options, makes the queues and starts the loop task.
std::shared_ptr<ActiveSerial> NewActiveSerial(const OpenSerialOptions& o);

// One message as it goes on the wire: COBS-encoded, then the 0x00 delimiter.
core::Bytes FrameMessage(const core::Bytes& msg);

// The slot of the open wire's closer.
void setActiveWireCloser(StreamPtr wire);
// Closes the open wire, if any. Safe from any task, any number of times.
void CloseActiveWire();

// One traffic-log line for a byte the main loop takes (with usb_verbose).
void logGetByte(uint8_t b, const std::string& reason);

// The deframer task: bytes from out, decoded messages to msgs. Returns only
// when out is closed.
void RunDeframer(std::shared_ptr<ByteChan> out, std::shared_ptr<MessageChan> msgs);
