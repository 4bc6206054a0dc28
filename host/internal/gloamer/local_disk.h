// Image files on the local SD card, opened beneath its root.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <string_view>

#include "core/error.h"
#include "gloamer/disk.h"

namespace gloamer {

// "SD" or "LOCAL" in any case, blanks around ignored: the local SD card.
bool isLocalSDHost(std::string_view name);

// mkdir -p with mode 0755 (less the umask); failures are left to the next open.
void makeDirs(const std::string& path);

// Opens rel (a clean relative path, "." for the root itself) beneath root
// without following any link; the fd or an error naming the path. Without
// O_DIRECTORY in flags only a regular file is taken ("open PATH: not a
// regular file" otherwise), and opening anything else never blocks.
core::Result<int> openBeneath(const std::string& root, std::string_view rel, int flags);

// open(2) that takes only a regular file and never blocks on a pipe or a
// device on the way: -1 with errno otherwise (EINVAL for anything but a
// regular file; with O_NOFOLLOW in flags, ELOOP for a link).
int openRegular(const std::string& path, int flags, mode_t mode = 0);

class localDiskFile : public mountedDisk {
 public:
  localDiskFile(int fd, bool writable) : f_(fd), writable_(writable) {}
  ~localDiskFile() override;
  void Close() override;
  SectorRead ReadSector(uint32_t lsn) override;
  uint8_t WriteSector(uint32_t lsn, std::span<const uint8_t, sectorSize> data) override;

 private:
  std::mutex mu_;  // Close may come from another task
  int f_;
  bool writable_;
};

}  // namespace gloamer
