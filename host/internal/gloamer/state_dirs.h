// The adapter's state directory: where its settings, app keys and SD card live.
#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace gloamer {

// The state directory and the two it holds, each opened once and held then
// to the rule that no other user can change it: what is made or opened in
// them later is made and opened beneath these, never through a link.
struct StateDirs {
  core::Fd dir, sd, appkeys;
};

// Makes (mode 0755, as mkdir -p) and opens the state directory at path, its
// "sd" and its "appkeys"; the refusal names the place and why.
core::Result<std::shared_ptr<const StateDirs>> OpenStateDirs(const std::string& path);

}  // namespace gloamer
