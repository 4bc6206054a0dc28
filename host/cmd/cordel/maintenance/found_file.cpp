#include "maintenance/found_file.h"

#include <fcntl.h>

#include <cerrno>

#include "core/exit.h"
#include "core/format.h"
#include "core/owned_path.h"

PassedOver passedOverLine(const std::string& mode) {
  return [mode](const std::string& path, const std::string& why) {
    core::WriteAll(2, core::Format("%s: found %q not used (%s)\n", mode, path, why));
  };
}

Found findCandidate(const std::string& path, Usable usable) {
  Found f;
  auto walked = core::OpenOwnedPath(path);
  if (walked.ok()) {
    core::Fd fd(*walked);
    struct stat st{};
    if (::fstat(fd.get(), &st) == 0 && usable(st)) f.fd = std::move(fd);
    return f;
  }
  if (walked.error().Is(core::ErrPathMissing())) return f;
  // Only the line depends on this look by name: nothing found here is used.
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && usable(st)) f.refused = walked.error().Message();
  return f;
}

core::Fd heldOrPassedOver(const std::string& path, Usable usable, const PassedOver& passedOver) {
  Found f = findCandidate(path, usable);
  if (!f.refused.empty() && passedOver) passedOver(path, f.refused);
  return std::move(f.fd);
}

core::Result<int> openForReading(const core::Fd& found, const std::string& path) {
  // Opened beneath the directory that holds it, as the walk reaches it again: the very inode found or nothing.
  auto fd = core::OpenOwnedFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) return core::Errorf("open %v", fd.error());
  core::Fd opened(*fd);
  struct stat now{}, was{};
  if (::fstat(opened.get(), &now) != 0 || ::fstat(found.get(), &was) != 0) {
    return core::Errorf("open %s: %s", path, core::ErrnoText(errno));
  }
  if (now.st_dev != was.st_dev || now.st_ino != was.st_ino) {
    return core::Errorf("open %s: changed since it was found", path);
  }
  return opened.release();
}
