// The file service on the mounted pak ("@pak" paths).
#pragma once

#include "link/rpc_record.h"

// Serves one request whose Path is "@pak" or begins with "@pak/".
RpcResponse handlePakRpcReq(const RpcRequest& req);
