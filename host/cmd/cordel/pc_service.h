// The board-to-host file service on the /pc directory.
#pragma once

#include "active_wire.h"
#include "core/format.h"

// Serves one T_RPC request and queues its reply.
void HandleRpc(const core::Bytes& payload, ToPico& toPico);
