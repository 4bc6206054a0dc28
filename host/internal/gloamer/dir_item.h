// Directory entries of a host slot listing, shared by the local SD and TNFS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gloamer {

struct DirItem {
  std::string Name;
  bool IsDir = false;
  uint32_t Size = 0;  // low 32 bits of the file size
  std::optional<std::chrono::system_clock::time_point> ModTime;
};

// Shell-style match of the lower-cased pattern against the lower-cased name:
// "*", "?", bracketed classes and backslash escapes, "/" never matched by a
// wildcard. A malformed pattern matches nothing.
bool patternMatches(std::string_view pattern, std::string_view name);

// Directories first, then by lower-cased name in byte order.
void sortDirItems(std::vector<DirItem>& items);

// Lexical clean of a slash path: one "/" for many, "." dropped, ".." takes
// the element before it, no trailing "/"; "/" or "." when nothing is left.
std::string cleanPath(std::string_view path);

}  // namespace gloamer

namespace gloamer {

// One entry as the guest reads it: exactly maxLen bytes (none below 1), with
// the 13-byte dated header first when bit 7 of flags is set and maxLen >= 15.
std::vector<uint8_t> formatCoCoDirEntry(const DirItem& item, int maxLen, uint8_t flags);

}  // namespace gloamer
