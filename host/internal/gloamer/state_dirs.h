// The adapter's state directory: where its settings, app keys and SD card live.
#pragma once

#include <sys/types.h>

#include <string>

#include "core/error.h"
#include "core/fd.h"

namespace gloamer {

// The directory at path, made when missing with its parents (mode, as mkdir
// -p) and held, like every place on the way, to the rule that no other user
// can change it: an O_PATH descriptor of exactly what was checked, or the
// refusal naming the place and why. Asked again at each use, so a directory
// removed while running is made again.
core::Result<core::Fd> MakeStateDir(const std::string& path, mode_t mode);

// The directory sub ("sd", "appkeys") of the state directory at path, made
// when missing (mode 0755) beneath the state directory's checked descriptor
// and checked like it. The state directory itself is only ever made with its
// own mode, also when it goes again meanwhile.
core::Result<core::Fd> MakeStateSubDir(const std::string& path, mode_t mode, const std::string& sub);

// The state directory at path with its "sd" and "appkeys", as the adapter
// makes them at its start; the first refusal.
core::Error MakeStateDirs(const std::string& path, mode_t mode);

}  // namespace gloamer
