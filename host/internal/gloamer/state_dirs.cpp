#include "gloamer/state_dirs.h"

#include <filesystem>

#include "core/owned_path.h"

namespace gloamer {

core::Result<std::shared_ptr<const StateDirs>> OpenStateDirs(const std::string& path) {
  auto d = std::make_shared<StateDirs>();
  const std::filesystem::path p(path);
  const std::pair<core::Fd*, std::string> places[] = {
      {&d->dir, path}, {&d->sd, (p / "sd").string()}, {&d->appkeys, (p / "appkeys").string()}};
  for (const auto& [fd, at] : places) {
    auto opened = core::MakeOwnedDirectory(at, 0755);
    if (!opened.ok()) return opened.error();
    *fd = core::Fd(opened.value());
  }
  return std::shared_ptr<const StateDirs>(std::move(d));
}

}  // namespace gloamer
