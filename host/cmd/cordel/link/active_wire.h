// The session's connection to the board: open with retries, hello, writer,
// reader, the deframer, and the wire closer used by the exit paths.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "link/board_channel.h"
#include "link/framing.h"
#include "core/chan.h"
#include "core/format.h"
#include "link/wire_serial.h"

using ByteChan = core::Chan<uint8_t>;
using MessageChan = core::Chan<core::Bytes>;

// Frames longer than this are dropped: a peer that never sends 0x00 must not
// grow memory without end. Far above the largest message the board sends.
constexpr size_t kMaxFrame = 1 << 20;

// The received bytes of every connection of one wire, in order, and where
// each connection's bytes begin: a frame cut off by a lost board must not
// swallow the first message of the next connection.
class WireBytes : public ByteChan {
 public:
  explicit WireBytes(size_t capacity) : ByteChan(capacity) {}
  // Producer side (one reader at a time): a connection begins here.
  void BeginConnection();
  // Sends n bytes, giving up when stop is set; returns how many went.
  size_t SendUnless(const uint8_t* p, size_t n, const std::atomic<bool>& stop);
  // Consumer side: the first connection start after consumed bytes, if any
  // lies before consumed + n.
  std::optional<uint64_t> StartWithin(uint64_t consumed, size_t n);

  // How far what was read has gone: the deframer has fed the first upTo
  // bytes, it hands on a frame, the session has handled one. A lost wire
  // ends the run only once every byte read before it is a handled message.
  void Fed(uint64_t upTo);
  void FrameOut();
  void FrameHandled();
  bool AllHandled();

 private:
  std::mutex startsMu_;
  std::deque<uint64_t> starts_;
  uint64_t pushed_ = 0;
  std::atomic<uint64_t> fed_{0};
  std::atomic<uint64_t> framesOut_{0};
  std::atomic<uint64_t> framesHandled_{0};
};

class ActiveSerial {
 public:
  OpenSerialOptions Options;
  std::shared_ptr<ToPico> In;   // outgoing messages, 1024
  std::shared_ptr<WireBytes> Out;  // received bytes, 1024; outlives reconnects

  // Ends this connection without the lost-wire exit or a reconnect; used when
  // a new session replaces a session whose set-up failed.
  void StopQuietly();
  // Tests: waits up to limit for the loop to end (after StopQuietly), so no
  // task still opens or closes a board while the test process returns from
  // main; whether it ended.
  bool WaitEnded(std::chrono::milliseconds limit);

 private:
  friend std::shared_ptr<ActiveSerial> NewActiveSerial(const OpenSerialOptions&);
  void Loop();
  std::atomic<bool> stopped_{false};
  core::Chan<int> ended_{1};  // closed as the loop ends
  std::mutex mu_;
  StreamPtr stream_;
};

// Copies the options, makes the queues and starts the loop task.
std::shared_ptr<ActiveSerial> NewActiveSerial(const OpenSerialOptions& o);

// The slot of the open wire's closer. False, and the slot untouched, once
// CloseActiveWire has run for the exit: the caller closes the wire itself.
bool setActiveWireCloser(StreamPtr wire);
// Closes the open wire, if any. Safe from any task, any number of times.
void CloseActiveWire();

// One traffic-log line for a byte the main loop takes (with usb_verbose).
void logGetByte(uint8_t b, const std::string& reason);

// The deframer task: bytes from out, decoded messages to msgs. Returns only
// when out is closed.
void RunDeframer(std::shared_ptr<WireBytes> out, std::shared_ptr<MessageChan> msgs);
