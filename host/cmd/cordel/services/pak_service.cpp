/*
 * Serves open, stat and directory-open requests on the mounted pak by turning a request path into
 * a directory descriptor plus one last name, or a plain host path, and acting on that.
 * handlePakRpcReq picks the verb, and each verb that touches files calls pakResolve first. The
 * names form a virtual root holding the pak under its own name, read-only, and "rw" for the
 * writable copies when there are any. Opened files and directories go into handle tables that
 * outlive the request, keyed by a number from takeHandle.
 */
#include "services/pak_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/format.h"
#include "core/strings.h"
#include "services/pak.h"

namespace {

constexpr const char* kNoPak = "no /pak mounted";
constexpr const char* kReadOnly = "read-only /pak filesystem";
constexpr const char* kNotExist = "file does not exist";

// Walks comps[from..] beneath the directory rootFd (named root), taking each one's link status without
// following it.
core::Result<PakPath> walkBeneath(PcFd rootFd, const std::string& root, const std::vector<std::string>& comps,
                                  size_t from, bool mayCreate, bool readOnly) {
  PakPath out;
  out.readOnly = readOnly;
  out.path.host = root;
  // Callers pass the result of their own open unchecked, so its failure is reported here.
  if (rootFd.get() < 0) return sysError("open", root, errno);
  out.path.dir = std::move(rootFd);
  for (size_t i = from; i < comps.size(); i++) {
    const std::string& c = comps[i];
    bool last = i + 1 == comps.size();
    out.path.host += "/" + c;
    struct stat st;
    if (fstatat(out.path.dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      // Only the last name may be missing: @pak/rw/new.dsk yields the rw descriptor plus
      // "new.dsk", but @pak/rw/sub/new.dsk fails at sub.
      if (last && mayCreate && e == ENOENT) {
        out.path.name = c;
        return out;
      }
      return sysError("lstat", out.path.host, e);
    }
    if (S_ISLNK(st.st_mode) || !knownType(st.st_mode)) return core::Error::New(kNotExist);
    if (last) {
      out.path.name = c;
      return out;
    }
    // What the next link status would say of a path through a file.
    if (!S_ISDIR(st.st_mode)) return sysError("lstat", out.path.host + "/" + comps[i + 1], ENOTDIR);
    // O_NOFOLLOW makes this fail if the name has become a link since the fstatat. O_PATH is
    // enough, as the descriptor only serves as the base of the next lookup.
    PcFd next(openat(out.path.dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return core::Error::New(kNotExist);
    out.path.dir = std::move(next);
  }
  return out;
}

PakPath namedRoot(const std::string& host, bool readOnly) {
  PakPath out;
  out.path.host = host;
  out.readOnly = readOnly;
  return out;
}

// Only the pak itself and the virtual root have an empty name, and callers deal with the root
// first.
bool walked(const PakPath& p) { return !p.path.name.empty(); }

// Opens regular files and directories only, non-blocking first so a pipe cannot stall the main loop.
core::Result<PcFd> pakOpen(const PakPath& p, int flags, mode_t perm) {
  flags |= O_CLOEXEC | O_NONBLOCK;
  PcFd fd(walked(p) ? openat(p.path.dir.get(), p.path.name.c_str(), flags | O_NOFOLLOW, perm)
                    : open(p.path.host.c_str(), flags, perm));
  if (fd.get() < 0) return sysError("open", p.path.host, errno);
  struct stat st;
  // The type is checked on the open descriptor rather than by name, so it is the type of the very
  // file that is handed out.
  if (fstat(fd.get(), &st) != 0 || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)))
    return pathError("pak", p.path.host, kNotExist);
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

RpcResponse doOpen(const RpcRequest& req, RpcResponse r) {
  auto p = pakResolve(req.Path, (req.Flags & 0x100) ? pcMayCreate : pcMustExist);
  if (!p.ok()) return failed(std::move(r), p.error().Message());
  if (p->isRoot) return failed(std::move(r), "is a directory");
  // Low bits of exactly 1 mean reading only; 0, 2 and 3 count as writing, and so do the three
  // higher bits. Thus 0x201 may open a read-only pak, while 0x101 may not.
  bool write = (req.Flags & 3) != 1 || (req.Flags & (0x100 | 0x400 | 0x800)) != 0;
  if (write && p->readOnly) return failed(std::move(r), kReadOnly);
  auto fd = pakOpen(*p, pcOpenFlags(req.Flags), 0644);
  if (!fd.ok()) return failed(std::move(r), fd.error().Message());
  r.Handle = takeHandle();
  cordelHandles.emplace(r.Handle, PcFile{std::move(*fd), p->path.host});
  return r;
}

RpcResponse doStat(const RpcRequest& req, RpcResponse r) {
  auto p = pakResolve(req.Path, pcMustExist);
  if (!p.ok()) return failed(std::move(r), p.error().Message());
  if (p->isRoot) {
    r.IsDir = 1;
    r.Data = {'p', 'a', 'k'};
    return r;
  }
  struct stat st;
  int rc = walked(*p) ? fstatat(p->path.dir.get(), p->path.name.c_str(), &st, AT_SYMLINK_NOFOLLOW)
                      : stat(p->path.host.c_str(), &st);
  if (rc != 0) return failed(std::move(r), sysError("stat", p->path.host, errno).Message());
  r.Size = static_cast<int32_t>(static_cast<uint64_t>(st.st_size));
  r.IsDir = S_ISDIR(st.st_mode) ? 1 : 0;
  // The name comes from the host path, so @pak/game.PAK answers "Game.pak" and @pak/rw answers the
  // name of its host directory.
  std::string base = baseName(p->path.host);
  r.Data.assign(base.begin(), base.end());
  return r;
}

RpcResponse doDirOpen(const RpcRequest& req, RpcResponse r) {
  auto p = pakResolve(req.Path, pcMustExist);
  if (!p.ok()) return failed(std::move(r), p.error().Message());
  if (p->isRoot) {
    virtualDirState listing;
    struct stat st;
    // If the pak can no longer be read on the host, its entry is left out and the listing still
    // opens.
    if (stat(activePak->HostPath.c_str(), &st) == 0)
      listing.entries.push_back({activePak->BaseName, S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size)});
    if (!activePak->RwDir.empty()) listing.entries.push_back({"rw", true, 0});
    r.Handle = takeHandle();
    pakVirtualDirs.emplace(r.Handle, std::move(listing));
    return r;
  }
  auto fd = pakOpen(*p, O_RDONLY, 0);
  if (!fd.ok()) return failed(std::move(r), fd.error().Message());
  struct stat st;
  if (fstat(fd->get(), &st) != 0 || !S_ISDIR(st.st_mode)) return failed(std::move(r), "not a directory");
  DIR* d = fdopendir(fd->get());
  if (d == nullptr) return failed(std::move(r), sysError("open", p->path.host, errno).Message());
  // The stream owns the descriptor once fdopendir has succeeded. Releasing it earlier would leak
  // it on failure, and not at all would close it twice.
  fd->release();
  r.Handle = takeHandle();
  cordelDirHandles.emplace(r.Handle, PcDir(d, p->path.host));
  return r;
}

}  // namespace

core::Result<PakPath> pakResolve(std::string_view path, pcFinal final) {
  // The local copy keeps the mount alive until this call returns.
  std::shared_ptr<PakMount> pak = activePak;
  if (!pak) return core::Error::New(kNoPak);
  // A NUL would cut the name short at the later c_str() calls.
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos)
    return core::Errorf("pak %s: invalid argument", path);
  std::string_view rest = path;
  if (core::StartsWith(rest, "@pak")) rest.remove_prefix(4);
  std::vector<std::string> comps = rootedComponents(rest);
  if (comps.empty()) {
    PakPath root;
    root.isRoot = true;
    return root;
  }
  // "rw" is matched exactly and before the pak's name, so a pak that is itself called "rw" is
  // hidden by it.
  if (comps[0] == "rw") {
    if (pak->RwDir.empty()) return core::Error::New(kNotExist);
    if (comps.size() == 1) {
      // The directory itself, as "." beneath its own descriptor like what it holds.
      PakPath out = namedRoot(pak->RwDir, false);
      out.path.dir = pak->openRwDir();
      if (out.path.dir.get() < 0) return sysError("open", pak->RwDir, errno);
      out.path.name = ".";
      return out;
    }
    return walkBeneath(pak->openRwDir(), pak->RwDir, comps, 1, final == pcMayCreate, false);
  }
  if (equalFold(comps[0], pak->BaseName)) {
    if (comps.size() == 1) return namedRoot(pak->HostPath, true);
    // An archive is reachable only as one file; nothing beneath it resolves.
    if (!pak->IsDir) return core::Error::New(kNotExist);
    return walkBeneath(PcFd(open(pak->HostPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), pak->HostPath, comps, 1,
                       false, true);
  }
  return core::Error::New(kNotExist);
}

RpcResponse handlePakRpcReq(const RpcRequest& req) {
  RpcResponse r;
  r.Serial = req.Serial;
  const std::string& m = req.Method;
  if (m == "open") return doOpen(req, std::move(r));
  if (m == "stat") return doStat(req, std::move(r));
  if (m == "dir_open") return doDirOpen(req, std::move(r));
  // These are refused before the path is looked at, so the answer is the same with no pak mounted.
  if (m == "mkdir" || m == "remove" || m == "rename") return failed(std::move(r), kReadOnly);
  return failed(std::move(r), core::Format("unsupported /pak RPC method: %s", m));
}
