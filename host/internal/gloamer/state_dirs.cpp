#include "gloamer/state_dirs.h"

#include <filesystem>

#include "core/owned_path.h"

namespace gloamer {

core::Result<core::Fd> MakeStateDir(const std::string& path) {
  auto made = core::MakeOwnedDirectory(path, 0755);
  if (!made.ok()) return made.error();
  return core::Fd(made.value());
}

core::Error MakeStateDirs(const std::string& path) {
  const std::filesystem::path p(path);
  for (const std::string& at : {path, (p / "sd").string(), (p / "appkeys").string()}) {
    auto made = MakeStateDir(at);
    if (!made.ok()) return made.error();
  }
  return core::Error();
}

}  // namespace gloamer
