#include "services/file_handles.h"

#include <unistd.h>

int32_t nextHandle = 1;
std::map<int32_t, PcFile> cordelHandles;
std::map<int32_t, PcDir> cordelDirHandles;
std::map<int32_t, virtualDirState> pakVirtualDirs;

void PcFd::reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

int32_t takeHandle() {
  int32_t h = nextHandle;
  // Wraps instead of overflowing; two billion opens are out of reach.
  nextHandle = static_cast<int32_t>(static_cast<uint32_t>(nextHandle) + 1);
  return h;
}
