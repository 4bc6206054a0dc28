// What the services need of the link: the session's queue to the board and
// the ways to put a message on it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "core/chan.h"
#include "core/format.h"

// The outgoing queue of one open wire: whole messages (type byte first).
using ToPico = core::Chan<core::Bytes>;

// The channel to the board while a main loop runs, empty otherwise.
extern std::atomic<std::shared_ptr<ToPico>> currentChannelToPico;

// Set when the first session starts.
extern std::atomic<bool> serialRuntimeStarted;

// Numbers the lines of the traffic log, both directions.
extern std::atomic<uint64_t> cordelLogUsbSerial;

// Queues one message for the board (blocking while the queue is full).
void WriteBytes(ToPico& ch, core::Bytes msg);
// The same, with the traffic logs showing shown instead (a secret kept out).
void WriteBytesShown(ToPico& ch, core::Bytes msg, const core::Bytes& shown);
