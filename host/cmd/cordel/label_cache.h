// The board-label cache.
#pragma once

#include <chrono>
#include <memory>

#include "active_wire.h"

// Fetches the board label into the cache (one fetch at a time).
void SyncBoardLabelFromPico(std::shared_ptr<ToPico> toPico, std::chrono::milliseconds timeout);
