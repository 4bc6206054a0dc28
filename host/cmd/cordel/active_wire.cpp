/*
 * Holds the shared board channel and moves outgoing messages into whichever queue the caller
 * passes.
 */
#include "active_wire.h"

std::atomic<std::shared_ptr<ToPico>> currentChannelToPico;
std::atomic<uint64_t> cordelLogUsbSerial{0};
void WriteBytes(ToPico& ch, core::Bytes msg) { ch.Send(std::move(msg)); }
void CloseActiveWire() {}
