// The session's open wire and the queue of messages to the board.
#pragma once

#include <atomic>
#include <memory>

#include "core/chan.h"
#include "core/format.h"

// The outgoing queue of one open wire: whole messages (type byte first).
using ToPico = core::Chan<core::Bytes>;

// The channel to the board while a main loop runs, empty otherwise.
extern std::atomic<std::shared_ptr<ToPico>> currentChannelToPico;

// Queues one message for the board (blocking while the queue is full).
void WriteBytes(ToPico& ch, core::Bytes msg);

// Closes the open wire, if any, without the lost-wire exit.
void CloseActiveWire();
