// Where each central-directory entry of a zip archive keeps its data. Several
// entries may name one stored member; libzip does not say which.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ZipDirectoryEntry {
  std::string Name;          // as stored, not decoded
  uint64_t LocalOffset = 0;  // of the member's local header
};

// The entries in directory order, or none when the archive's end records or
// directory cannot be read as plain zip or zip64.
std::vector<ZipDirectoryEntry> ReadZipDirectory(const std::string& path);
