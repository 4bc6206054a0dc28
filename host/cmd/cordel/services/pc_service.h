// The board-to-host file service on the /pc directory.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "link/active_wire.h"
#include "core/error.h"
#include "core/format.h"
#include "services/file_handles.h"
#include "link/rpc_record.h"

// Serves one T_RPC request and queues its reply.
void HandleRpc(const core::Bytes& payload, ToPico& toPico);

// Serves one decoded request; the reply carries the request's Serial.
RpcResponse handleRpcReq(const RpcRequest& req);

// The rule for the last path component.
enum pcFinal { pcMustExist = 0, pcMayCreate = 1 };

// "no /pc": wrapped by the error of a missing /pc directory.
extern const core::Error pcMissing;

// Why the /pc directory must not be served (another user could change what its
// path names: it, a directory above it or a link on the way is theirs, or
// others may write there), or empty.
std::string PcRootProblem();

extern std::mutex pcWarnMu;
extern bool pcWarned;

// A resolved /pc path: the host path, and where to act on it without
// following anything again: the directory fd holding it and its name there
// (name empty for the root itself, then dir is the root).
struct PcPath {
  std::string host;
  PcFd dir;
  std::string name;
};

// The served directory, checked again at each call: the descriptor of exactly
// what passed, as the root (name empty), and its path with links evaluated.
core::Result<PcPath> pcRoot();

// Maps a /pc path onto a host path inside the root; no symbolic link, no
// special file and no ".." can lead outside.
core::Result<PcPath> pcResolve(std::string_view rel, pcFinal final);

// Opens without following links and checks that the opened object is a
// regular file or directory and the one that was looked up.
core::Result<PcFd> pcOpenFile(const PcPath& real, int flag, mode_t perm);

// The host open flags for the board's (LittleFS-numbered) open flags.
int pcOpenFlags(int32_t flags);
