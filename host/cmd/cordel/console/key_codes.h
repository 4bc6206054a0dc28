// Key codes sent to the board, and the key queue.
#pragma once

#include <cstdint>
#include <memory>

#include "core/chan.h"

// One byte per key; 0 means no key.
using KeyChan = core::Chan<uint8_t>;
using KeyChanPtr = std::shared_ptr<KeyChan>;

constexpr uint8_t KEY_UP = 0x80;
constexpr uint8_t KEY_DOWN = 0x81;
constexpr uint8_t KEY_LEFT = 0x82;
constexpr uint8_t KEY_RIGHT = 0x83;
constexpr uint8_t KEY_PAGE_UP = 0x84;
constexpr uint8_t KEY_PAGE_DOWN = 0x85;

// For a reader of the terminal on standard input: waits for its input, true
// once cordel may read it, false to look again. Out of the terminal's
// foreground cordel stops as a read would have stopped it, within a look's
// time of getting there, but never once a signal that ends the run has come
// (a read blocked on the terminal would be stopped again on every resume, a
// resume that came to end the run among them).
bool WaitToReadTerminal();

// Starts a task that reads standard input one byte at a time onto a queue of
// the given capacity; the queue is closed at end of input or a read error.
KeyChanPtr StartStdinReader(size_t capacity);
