// Pak archives: manifest, mount and writable copies.
#pragma once

#include <cstdint>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "services/file_handles.h"

// The parsed manifest.txt of a pak.
struct PakManifest {
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Boards;
  bool PassCtrlC = false;
  bool HasPassCtrlC = false;
  int64_t Os9Level = 0;
  bool HasOs9Level = false;
  bool Coco3Display = false;
  bool HasCoco3 = false;
  std::string Terminal;  // lower-cased
  std::vector<std::string> RwFiles;

  bool operator==(const PakManifest&) const = default;
};

// Bounds on what one archive member may expand to, and on what one pak may
// stage in one start-up.
inline constexpr uint64_t kPakMaxRwCopy = 256ull << 20;
inline constexpr uint64_t kPakMaxWholeRead = 1ull << 20;
inline constexpr uint64_t kPakMaxStaged = 1ull << 30;

// A mounted pak: a zip archive or an unpacked directory.
struct PakMount {
  std::string HostPath;  // absolute
  bool IsDir = false;
  std::string BaseName;  // last element of HostPath, as given
  std::string VfsPath;   // "/pak/" + BaseName
  std::string RwDir;     // holds the writable copies; empty when there are none
  // RwDir as checked when it was made or found: the copies are made, and the board's /pak/rw opened,
  // beneath this descriptor, never by the path again.
  std::shared_ptr<PcFd> RwFd;
  bool TempRw = false;
  PakManifest Manifest;

  // Chooses RwDir once: beneath stateDir, else a new temporary directory.
  core::Error ensureRwDir(const std::string& stateDir);
  // Makes the writable copies of Manifest.RwFiles, each name its own copy named after its last
  // element (names with the same one share it); a member that cannot be copied, or one past the
  // pak's bound, is logged and skipped.
  core::Error stageRwFiles(const std::string& stateDir);
  // Copies one member to dest, through a temporary file beside it; never replaces an existing dest.
  core::Error extractMemberTo(const std::string& member, const std::string& dest) const;
  // A descriptor of its own of RwFd; -1 with errno set when there is none.
  PcFd openRwDir() const;
  // A whole member of at most kPakMaxWholeRead bytes; found is false on any failure.
  std::pair<core::Bytes, bool> readMemberBytes(const std::string& member) const;
};

// The one mounted pak, or none; set by MountPak before any task starts.
extern std::shared_ptr<PakMount> activePak;

// Names of paks and members match ignoring ASCII letter case.
bool equalFold(std::string_view a, std::string_view b);

// Reads a manifest; never fails.
PakManifest parseManifestReader(std::istream& in);

core::Result<std::shared_ptr<PakMount>> MountPak(const std::string& pakPath, const std::string& stateDir);
// Copies manifest settings into the options the user did not give.
void ApplyPakManifestDefaults(const PakManifest& manifest, const std::set<std::string>& explicitNames);
// Removes a temporary writable-copy directory and any copy still being
// written; safe to call more than once, from any thread.
void CleanupPak();
// CleanupPak for the exit: no mount stages anything after it, not even one
// running on another thread at the time.
void EndPakStaging();
