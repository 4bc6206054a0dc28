// The board-to-host file service on the /pc directory, and the handle tables
// it shares with the @pak service.
#pragma once

#include <dirent.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "active_wire.h"
#include "core/error.h"
#include "core/format.h"
#include "rpc_record.h"

// Serves one T_RPC request and queues its reply.
void HandleRpc(const core::Bytes& payload, ToPico& toPico);

// Serves one decoded request; the reply carries the request's Serial.
RpcResponse handleRpcReq(const RpcRequest& req);

// An owned file descriptor, closed once.
class PcFd {
 public:
  PcFd() = default;
  explicit PcFd(int fd) : fd_(fd) {}
  PcFd(PcFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  PcFd& operator=(PcFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  PcFd(const PcFd&) = delete;
  PcFd& operator=(const PcFd&) = delete;
  ~PcFd() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

// An open host file of the board.
struct PcFile {
  PcFd fd;
  std::string path;  // the host path, for error texts
};

// An open host directory of the board.
struct PcDir {
  DIR* dir = nullptr;  // owns its fd
  std::string path;
  PcDir() = default;
  PcDir(DIR* d, std::string p) : dir(d), path(std::move(p)) {}
  PcDir(PcDir&& o) noexcept : dir(std::exchange(o.dir, nullptr)), path(std::move(o.path)) {}
  PcDir& operator=(PcDir&&) = delete;
  PcDir(const PcDir&) = delete;
  ~PcDir() {
    if (dir) closedir(dir);
  }
};

struct virtualDirEntry {
  std::string Name;
  bool IsDir = false;
  int64_t Size = 0;
};

// A prepared listing of the virtual @pak root.
struct virtualDirState {
  std::vector<virtualDirEntry> entries;
  size_t idx = 0;
};

// Handles of both services come from this one counter and never repeat.
extern int32_t nextHandle;
extern std::map<int32_t, PcFile> cordelHandles;
extern std::map<int32_t, PcDir> cordelDirHandles;
extern std::map<int32_t, virtualDirState> pakVirtualDirs;

// Takes the next handle.
int32_t takeHandle();

// The rule for the last path component.
enum pcFinal { pcMustExist = 0, pcMayCreate = 1 };

// "no /pc": wrapped by the error of a missing /pc directory.
extern const core::Error pcMissing;

extern std::mutex pcWarnMu;
extern bool pcWarned;

// The served directory, links evaluated.
core::Result<std::string> pcRoot();

// A resolved /pc path: the host path, and where to act on it without
// following anything again: the directory fd holding it and its name there
// (name empty for the root itself, then dir is the root).
struct PcPath {
  std::string host;
  PcFd dir;
  std::string name;
};

// Maps a /pc path onto a host path inside the root; no symbolic link, no
// special file and no ".." can lead outside.
core::Result<PcPath> pcResolve(std::string_view rel, pcFinal final);

// Opens without following links and checks that the opened object is a
// regular file or directory and the one that was looked up.
core::Result<PcFd> pcOpenFile(const PcPath& real, int flag, mode_t perm);

// The host open flags for the board's (LittleFS-numbered) open flags.
int pcOpenFlags(int32_t flags);
