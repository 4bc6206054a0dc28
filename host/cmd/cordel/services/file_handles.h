// The handle tables the /pc and @pak file services share: one counter, the
// open files and the open directories.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "link/rpc_record.h"

// An owned file descriptor, closed once.
using PcFd = core::Fd;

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

// Texts of both services: the reading of a system error in lower case, like
// the rest of the error texts, and path errors "op path: reason".
std::string ErrnoReason(int e);
core::Error pathError(std::string_view op, std::string_view path, std::string_view why);
core::Error sysError(std::string_view op, std::string_view path, int e);

// A failure reply with its message.
RpcResponse failed(RpcResponse r, std::string message);

// A file type the host knows (regular, directory, link, device, pipe, socket).
bool knownType(mode_t m);

// The last element of a host path ("/" for the root).
std::string baseName(const std::string& path);

// The components of a slash-separated path cleaned as if rooted at "/":
// "." goes, and ".." removes the one before it but never rises above "/".
std::vector<std::string> rootedComponents(std::string_view p);
