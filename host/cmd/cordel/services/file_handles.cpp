/*
 * Holds the handle tables and the small helpers for error texts and path names that go with them.
 * takeHandle only hands out a number; filing something under it in one of the maps is left to the
 * caller. Error texts are built in layers: sysError words the errno through ErrnoReason, and
 * pathError puts the operation and path in front.
 */
#include "services/file_handles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "core/format.h"
#include "core/strings.h"

int32_t nextHandle = 1;
std::map<int32_t, PcFile> cordelHandles;
std::map<int32_t, PcDir> cordelDirHandles;
std::map<int32_t, virtualDirState> pakVirtualDirs;

int32_t takeHandle() {
  int32_t h = nextHandle;
  // Wraps instead of overflowing; two billion opens are out of reach.
  nextHandle = static_cast<int32_t>(static_cast<uint32_t>(nextHandle) + 1);
  return h;
}

std::string ErrnoReason(int e) {
  // Only the first letter changes, so "Permission denied" becomes "permission denied".
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

core::Error pathError(std::string_view op, std::string_view path, std::string_view why) {
  return core::Error::New(core::Format("%s %s: %s", op, path, why));
}

core::Error sysError(std::string_view op, std::string_view path, int e) { return pathError(op, path, ErrnoReason(e)); }

RpcResponse failed(RpcResponse r, std::string message) {
  r.Status = 1;
  r.Message = std::move(message);
  return r;
}

bool knownType(mode_t m) {
  return S_ISREG(m) || S_ISDIR(m) || S_ISLNK(m) || S_ISCHR(m) || S_ISBLK(m) || S_ISFIFO(m) || S_ISSOCK(m);
}

std::string baseName(const std::string& path) {
  if (path == "/") return path;
  // Trailing slashes go first, so "/a/b/" gives "b" and not an empty name.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::vector<std::string> rootedComponents(std::string_view p) {
  std::vector<std::string> comps;
  for (std::string& c : core::Split(p, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // With nothing left to remove, ".." is dropped: "/a/../../b" gives just "b".
      if (!comps.empty()) comps.pop_back();
      continue;
    }
    comps.push_back(std::move(c));
  }
  return comps;
}
