#include "services/pak.h"

std::shared_ptr<PakMount> activePak;

core::Result<std::shared_ptr<PakMount>> MountPak(const std::string& pakPath, const std::string& stateDir) {
  auto m = std::make_shared<PakMount>();
  m->HostPath = pakPath;
  activePak = m;
  return m;
}
void ApplyPakManifestDefaults(const PakManifest& manifest, const std::set<std::string>& explicitNames) {}
void CleanupPak() {}
