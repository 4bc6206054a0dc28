#include "gloamer/state_dirs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/format.h"
#include "core/owned_path.h"

namespace gloamer {

namespace {

constexpr mode_t subDirMode = 0755;

}  // namespace

core::Result<core::Fd> MakeStateDir(const std::string& path, mode_t mode) {
  auto made = core::MakeOwnedDirectory(path, mode);
  if (!made.ok()) return made.error();
  return core::Fd(made.value());
}

core::Result<core::Fd> MakeStateSubDir(const std::string& path, mode_t mode, const std::string& sub) {
  const std::string at = (std::filesystem::path(path) / sub).string();
  // A walk that made what is missing on the way would make the state
  // directory with the sub-directory's mode: the sub-directory is made
  // beneath the state directory instead, and a state directory gone again
  // before the check is made again as itself.
  core::Error missing;
  for (int tries = 0; tries < 3; tries++) {
    auto top = MakeStateDir(path, mode);
    if (!top.ok()) return top.error();
    if (::mkdirat(top->get(), sub.c_str(), subDirMode) != 0 && errno != EEXIST) {
      return core::Errorf("%s: %s", at, core::ErrnoText(errno));
    }
    auto got = core::OpenOwnedPath(at);
    if (got.ok()) {
      core::Fd fd(got.value());
      struct stat st;
      if (::fstat(fd.get(), &st) != 0) return core::Errorf("%s: %s", at, core::ErrnoText(errno));
      if (!S_ISDIR(st.st_mode)) return core::Errorf("%s: %s", at, core::ErrnoText(ENOTDIR));
      return fd;
    }
    if (!got.error().Is(core::ErrPathMissing())) return got.error();
    missing = got.error();
    // The user's own link to a directory not made yet: made where it points, as mkdir -p does.
    struct stat st;
    if (::fstatat(top->get(), sub.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return MakeStateDir(at, subDirMode);
    }
  }
  return missing;
}

core::Error MakeStateDirs(const std::string& path, mode_t mode) {
  for (const char* sub : {"sd", "appkeys"}) {
    auto made = MakeStateSubDir(path, mode, sub);
    if (!made.ok()) return made.error();
  }
  return core::Error();
}

}  // namespace gloamer
