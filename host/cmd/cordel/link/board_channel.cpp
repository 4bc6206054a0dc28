/*
 * Logs each outgoing message and then queues it for the board's writer. Logging comes first
 * because the send moves the message away and may block on a full queue.
 */
#include "link/board_channel.h"

#include "base/logging.h"
#include "base/options.h"

std::atomic<std::shared_ptr<ToPico>> currentChannelToPico;
std::atomic<bool> serialRuntimeStarted{false};
std::atomic<uint64_t> cordelLogUsbSerial{0};

namespace {

void LogOut(const core::Bytes& msg) {
  if (CORDEL_LOG_USB) {
    Logf("_%d COBS OUT: len=%d %x", ++cordelLogUsbSerial, msg.size(), msg);
  }
  if (USB_VERBOSE) Logf("WriteBytes: [%d.] { % 3x }", msg.size(), msg);
}

}  // namespace

void WriteBytes(ToPico& ch, core::Bytes msg) {
  LogOut(msg);
  ch.Send(std::move(msg));
}

void WriteBytesShown(ToPico& ch, core::Bytes msg, const core::Bytes& shown) {
  LogOut(shown);
  ch.Send(std::move(msg));
}
