// Pak archives: manifest, mount and writable copies.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "core/error.h"

struct PakManifest {};

struct PakMount {
  std::string HostPath;
  std::string VfsPath;
  PakManifest Manifest;
};

// The one mounted pak, or none.
extern std::shared_ptr<PakMount> activePak;

core::Result<std::shared_ptr<PakMount>> MountPak(const std::string& pakPath, const std::string& stateDir);
// Copies manifest settings into the options the user did not give.
void ApplyPakManifestDefaults(const PakManifest& manifest, const std::set<std::string>& explicitNames);
// Removes a temporary writable-copy directory.
void CleanupPak();
