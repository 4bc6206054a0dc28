// The file service on the mounted pak ("@pak" paths).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "link/rpc_record.h"
#include "services/pc_service.h"

// A resolved @pak path. A walked path is acted on through dir and name,
// following nothing (the writable-copy directory itself is "." beneath its
// own descriptor); the pak itself (name empty) is the user's own path and is
// reached by host path.
struct PakPath {
  PcPath path;
  bool readOnly = true;
  bool isRoot = false;  // the virtual root: no host path at all
};

core::Result<PakPath> pakResolve(std::string_view path, pcFinal final);

// Serves one request whose Path is "@pak" or begins with "@pak/".
RpcResponse handlePakRpcReq(const RpcRequest& req);
