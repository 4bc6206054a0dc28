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

// Opens rel (a clean relative path, "." for the root itself) beneath the
// directory root without following any link; the fd or an error naming the
// path, with shownRoot for root. Without O_DIRECTORY in flags only a regular
// file is taken ("open PATH: not a regular file" otherwise), and opening
// anything else never blocks.
core::Result<int> openBeneath(int root, const std::string& shownRoot, std::string_view rel, int flags);

// openat(2) of one name in dir that follows no link, takes only a regular
// file and never blocks on a pipe or a device: -1 with errno otherwise
// (EINVAL for anything but a regular file, ELOOP for a link).
int openRegularAt(int dir, const std::string& name, int flags, mode_t mode = 0);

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
