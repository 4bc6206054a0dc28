#include "services/pc_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/exit.h"
#include "core/owned_path.h"
#include "core/strings.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "base/options.h"
#include "services/pak_service.h"

const core::Error pcMissing = core::Error::New("no /pc");
std::mutex pcWarnMu;
bool pcWarned = false;

namespace {

// The name to hand to the *at calls: the root itself is ".".
const char* atName(const PcPath& p) { return p.name.empty() ? "." : p.name.c_str(); }

std::string joinPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

constexpr const char* kInvalidHandle = "Invalid handle";
constexpr uint32_t kMaxRead = 65536;

RpcResponse doRead(const RpcRequest& req, RpcResponse r) {
  auto it = cordelHandles.find(req.Handle);
  if (it == cordelHandles.end()) return failed(std::move(r), kInvalidHandle);
  uint32_t n = std::min(static_cast<uint32_t>(req.Length), kMaxRead);
  if (n == 0) return r;
  r.Data.resize(n);
  ssize_t got;
  do {
    got = read(it->second.fd.get(), r.Data.data(), n);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    int e = errno;
    r.Data.clear();
    return failed(std::move(r), sysError("read", it->second.path, e).Message());
  }
  r.Data.resize(static_cast<size_t>(got));
  return r;
}

RpcResponse doWrite(const RpcRequest& req, RpcResponse r) {
  auto it = cordelHandles.find(req.Handle);
  if (it == cordelHandles.end()) return failed(std::move(r), kInvalidHandle);
  size_t done = 0;
  do {
    ssize_t n = write(it->second.fd.get(), req.Data.data() + done, req.Data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(std::move(r), sysError("write", it->second.path, errno).Message());
    done += static_cast<size_t>(n);
  } while (done < req.Data.size());
  return r;
}

RpcResponse doSeek(const RpcRequest& req, RpcResponse r) {
  auto it = cordelHandles.find(req.Handle);
  if (it == cordelHandles.end()) return failed(std::move(r), kInvalidHandle);
  off_t pos = lseek(it->second.fd.get(), static_cast<off_t>(req.Offset), req.Whence);
  if (pos < 0) return failed(std::move(r), sysError("seek", it->second.path, errno).Message());
  r.Size = static_cast<int32_t>(static_cast<uint32_t>(pos));
  return r;
}

RpcResponse doDirRead(const RpcRequest& req, RpcResponse r) {
  if (auto v = pakVirtualDirs.find(req.Handle); v != pakVirtualDirs.end()) {
    virtualDirState& st = v->second;
    if (st.idx < st.entries.size()) {
      const virtualDirEntry& e = st.entries[st.idx++];
      r.Data.assign(e.Name.begin(), e.Name.end());
      r.IsDir = e.IsDir ? 1 : 0;
      r.Size = static_cast<int32_t>(static_cast<uint64_t>(e.Size));
    }
    return r;
  }
  auto it = cordelDirHandles.find(req.Handle);
  if (it == cordelDirHandles.end()) return failed(std::move(r), kInvalidHandle);
  DIR* d = it->second.dir;
  for (;;) {
    errno = 0;
    struct dirent* de = readdir(d);
    if (de == nullptr) {
      if (errno != 0) return failed(std::move(r), sysError("readdirent", it->second.path, errno).Message());
      return r;  // the end of the listing
    }
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    bool haveStat = fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool isDir, isReg;
    if (de->d_type != DT_UNKNOWN) {
      isDir = de->d_type == DT_DIR;
      isReg = de->d_type == DT_REG;
    } else {
      isDir = haveStat && S_ISDIR(st.st_mode);
      isReg = haveStat && S_ISREG(st.st_mode);
    }
    if (!isDir && !isReg) continue;
    r.Data.assign(name.begin(), name.end());
    r.IsDir = isDir ? 1 : 0;
    r.Size = haveStat ? static_cast<int32_t>(static_cast<uint64_t>(st.st_size)) : 0;
    return r;
  }
}

// unlink first, then rmdir; the rmdir's reason wins unless it says "not a directory".
core::Error removeAt(const PcPath& p) {
  if (unlinkat(p.dir.get(), atName(p), 0) == 0) return {};
  int e = errno;
  if (unlinkat(p.dir.get(), atName(p), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTDIR) e = errno;
  return sysError("remove", p.host, e);
}

RpcResponse doResolved(const RpcRequest& req, RpcResponse r, const PcPath& p) {
  const std::string& m = req.Method;
  if (m == "open") {
    auto fd = pcOpenFile(p, pcOpenFlags(req.Flags), 0644);
    if (!fd.ok()) return failed(std::move(r), fd.error().Message());
    r.Handle = takeHandle();
    cordelHandles.emplace(r.Handle, PcFile{std::move(*fd), p.host});
    return r;
  }
  if (m == "stat") {
    struct stat st;
    if (fstatat(p.dir.get(), atName(p), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return failed(std::move(r), sysError("stat", p.host, errno).Message());
    r.Size = static_cast<int32_t>(static_cast<uint64_t>(st.st_size));
    r.IsDir = S_ISDIR(st.st_mode) ? 1 : 0;
    std::string base = baseName(p.host);
    r.Data.assign(base.begin(), base.end());
    return r;
  }
  if (m == "mkdir") {
    int rc;
    do {
      rc = mkdirat(p.dir.get(), atName(p), 0755);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return failed(std::move(r), sysError("mkdir", p.host, errno).Message());
    return r;
  }
  if (m == "remove") {
    if (auto err = removeAt(p)) return failed(std::move(r), err.Message());
    return r;
  }
  if (m == "rename") {
    auto to = pcResolve(req.Path2, pcMayCreate);
    if (!to.ok()) return failed(std::move(r), to.error().Message());
    if (renameat(p.dir.get(), atName(p), to->dir.get(), atName(*to)) != 0)
      return failed(std::move(r), core::Format("rename %s %s: %s", p.host, to->host, ErrnoReason(errno)));
    return r;
  }
  // dir_open
  auto fd = pcOpenFile(p, O_RDONLY, 0);
  if (!fd.ok()) return failed(std::move(r), fd.error().Message());
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return failed(std::move(r), sysError("stat", p.host, errno).Message());
  if (!S_ISDIR(st.st_mode)) return failed(std::move(r), "not a directory");
  DIR* d = fdopendir(fd->get());
  if (d == nullptr) return failed(std::move(r), sysError("open", p.host, errno).Message());
  fd->release();
  r.Handle = takeHandle();
  cordelDirHandles.emplace(r.Handle, PcDir(d, p.host));
  return r;
}

}  // namespace

int pcOpenFlags(int32_t flags) {
  int f;
  switch (flags & 3) {
    case 1:
      f = O_RDONLY;
      break;
    case 2:
      f = O_WRONLY;
      break;
    default:
      f = O_RDWR;
  }
  if (flags & 0x100) f |= O_CREAT;
  if (flags & 0x200) f |= O_EXCL;
  if (flags & 0x400) f |= O_TRUNC;
  if (flags & 0x800) f |= O_APPEND;
  return f;
}

std::string PcRootProblem() { return core::OwnedPathProblem(PC_DIR); }

core::Result<PcPath> pcRoot() {
  // The descriptor of what passed the check is the root served, so nothing
  // swapped in at the path afterwards is ever used; its path, links
  // evaluated, is where the walk ended, only ever shown.
  std::string reached;
  auto checked = core::OpenOwnedPath(PC_DIR, reached);
  PcFd fd(checked.ok() ? *checked : -1);
  struct stat st;
  bool missing;
  std::string why;
  if (fd.get() >= 0) {
    missing = fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode);
  } else {
    // Not there at all, or no directory, is missing whatever the way to it holds.
    missing = stat(PC_DIR.c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
    if (!missing) why = checked.error().Message();
  }
  if (missing) why = Format("%s does not exist", PC_DIR);
  {
    std::lock_guard<std::mutex> l(pcWarnMu);
    if (!why.empty() && !pcWarned) {
      pcWarned = true;
      if (missing) {
        Logf("/pc is disabled: directory %q does not exist (create it, or give -pc); all /pc operations will fail",
             PC_DIR);
      } else {
        Logf("/pc is disabled: %s; all /pc operations will fail", why);
      }
      core::WriteAll(2, Format("cordel: /pc is disabled: %s\n", why));
    } else if (why.empty() && pcWarned) {
      pcWarned = false;
      Logf("/pc is now available: %q", PC_DIR);
    }
  }
  if (!why.empty()) return core::Errorf("%w: %s", pcMissing, why);
  PcPath out;
  out.host = std::move(reached);
  out.dir = std::move(fd);
  return out;
}

core::Result<PcPath> pcResolve(std::string_view rel, pcFinal final) {
  auto root = pcRoot();
  if (!root.ok()) return root.error();
  if (rel.find('\0') != std::string_view::npos || rel.find('\\') != std::string_view::npos)
    return pathError("pc", rel, "invalid argument");
  std::vector<std::string> comps = rootedComponents(rel);
  PcPath out = std::move(*root);
  for (size_t i = 0; i < comps.size(); i++) {
    const std::string& c = comps[i];
    bool last = i + 1 == comps.size();
    out.host = joinPath(out.host, c);
    struct stat st;
    if (fstatat(out.dir.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int e = errno;
      if (last && final == pcMayCreate && e == ENOENT) {
        out.name = c;
        return out;
      }
      return sysError("lstat", out.host, e);
    }
    if (S_ISLNK(st.st_mode) || !knownType(st.st_mode)) return pathError("pc", rel, "file does not exist");
    if (last) {
      if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return pathError("pc", rel, "file does not exist");
      out.name = c;
      return out;
    }
    if (!S_ISDIR(st.st_mode)) return pathError("pc", rel, "not a directory");
    // Held open by fd from here on, so a component swapped for a link later is never followed.
    PcFd next(openat(out.dir.get(), c.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return pathError("pc", rel, "file does not exist");
    out.dir = std::move(next);
  }
  return out;
}

core::Result<PcFd> pcOpenFile(const PcPath& real, int flag, mode_t perm) {
  struct stat before;
  bool looked = fstatat(real.dir.get(), atName(real), &before, AT_SYMLINK_NOFOLLOW) == 0;
  // Non-blocking while opening, so a pipe put in place meanwhile cannot stall the main loop.
  PcFd fd(openat(real.dir.get(), atName(real), flag | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, perm));
  if (fd.get() < 0) return sysError("open", real.host, errno);
  struct stat after;
  bool refused = fstat(fd.get(), &after) != 0 || (!S_ISREG(after.st_mode) && !S_ISDIR(after.st_mode)) ||
                 (looked && (after.st_dev != before.st_dev || after.st_ino != before.st_ino));
  if (refused) return pathError("pc", real.host, "file does not exist");
  int fl = fcntl(fd.get(), F_GETFL);
  if (fl >= 0) fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

RpcResponse handleRpcReq(const RpcRequest& req) {
  if (req.Path == "@pak" || core::StartsWith(req.Path, "@pak/")) return handlePakRpcReq(req);
  RpcResponse r;
  r.Serial = req.Serial;
  const std::string& m = req.Method;
  if (m == "read") return doRead(req, std::move(r));
  if (m == "write") return doWrite(req, std::move(r));
  if (m == "seek") return doSeek(req, std::move(r));
  if (m == "close") {
    cordelHandles.erase(req.Handle);
    return r;
  }
  if (m == "dir_read") return doDirRead(req, std::move(r));
  if (m == "dir_close") {
    if (pakVirtualDirs.erase(req.Handle) == 0) cordelDirHandles.erase(req.Handle);
    return r;
  }
  pcFinal rule;
  if (m == "open") {
    rule = (req.Flags & 0x100) ? pcMayCreate : pcMustExist;
  } else if (m == "mkdir") {
    rule = pcMayCreate;
  } else if (m == "stat" || m == "remove" || m == "rename" || m == "dir_open") {
    rule = pcMustExist;
  } else {
    return failed(std::move(r), Format("Unknown RPC method: %s", m));
  }
  auto p = pcResolve(req.Path, rule);
  if (!p.ok()) return failed(std::move(r), p.error().Message());
  return doResolved(req, std::move(r), *p);
}

void HandleRpc(const core::Bytes& payload, ToPico& toPico) {
  RpcRequest req = DecodeRpcRequest(payload);
  if (CORDEL_LOG_USB) {
    uint64_t n = ++cordelLogUsbSerial;
    Logf("_%d RPC IN: serial=%d, method=%s, path=%q, handle=%d, offset=%d, len=%d", n, req.Serial,
         core::Outside(req.Method), req.Path, req.Handle, req.Offset, req.Length);
    std::string mark = Format("(_%d ", n);
    core::WriteAll(1, mark.data(), mark.size());
  }
  RpcResponse resp = handleRpcReq(req);
  core::Bytes msg{T_RPC};
  core::Bytes body = EncodeRpcResponse(resp);
  msg.insert(msg.end(), body.begin(), body.end());
  if (CORDEL_LOG_USB) {
    uint64_t n = ++cordelLogUsbSerial;
    Logf("_%d RPC OUT: serial=%d, status=%d, handle=%d, size=%d, is_dir=%d, data_len=%d", n, resp.Serial,
         resp.Status, resp.Handle, resp.Size, resp.IsDir, resp.Data.size());
    std::string mark = Format(" _%d)", n);
    core::WriteAll(1, mark.data(), mark.size());
  }
  WriteBytes(toPico, std::move(msg));
}
