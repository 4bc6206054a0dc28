// Host slots, device slots and the local SD card.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

#include "core/strings.h"
#include "gloamer/local_disk.h"
#include "gloamer/server.h"
#include "gloamer/tnfs.h"

namespace gloamer {

namespace {

// Cleaning here keeps one spelling of the root, so the prefix test in safeLocalSDPath and the cut
// in relativeToRoot work on the same text.
std::string sdRoot(const std::string& stateDir) { return cleanPath(stateDir + "/sd"); }

// The path below the SD root, "." for the root itself.
std::string relativeToRoot(const std::string& root, const std::string& full) {
  // Needs a full path that safeLocalSDPath has accepted. Root "/s/sd" has 5 characters, so
  // "/s/sd/a.dsk" is cut at 6, past the slash, and gives "a.dsk". A root of "/" already ends in
  // its slash, so only 1 is cut.
  return full == root ? "." : full.substr(root == "/" ? 1 : root.size() + 1);
}

}  // namespace

// Puts c in the slot, or empties it when c is null, and closes whichever client is left over. The
// slot is not range-checked here; the mount and unmount methods do that first.
void Server::setTNFSClient(int slot, std::shared_ptr<TNFSClient> c) {
  std::shared_ptr<TNFSClient> old;
  {
    std::lock_guard<std::mutex> l(tablesMu);
    // After Close nothing new is kept: it would stay open with no one to close it.
    old = closed && c ? std::move(c) : std::exchange(tnfsClients[slot], std::move(c));
  }
  // Closed only after tablesMu is released, so the other users of the tables do not wait for it.
  if (old) (void)old->Close();
}

bool isLocalSDHost(std::string_view name) {
  std::string n = core::Trim(name);
  // The cast to unsigned char is needed because toupper is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return n == "SD" || n == "LOCAL";
}

// Resolves ".." in the text first and compares afterwards. The slash after the root matters:
// without it "../sd2/x" would become a sibling "sd2" that still starts with the root's name.
// Symbolic links are not seen here; the callers open the result through openBeneath.
core::Result<std::string> Server::safeLocalSDPath(std::string_view rel) const {
  std::string root = sdRoot(stateDir);
  std::string candidate = cleanPath(root + "/" + "/" + std::string(rel));
  if (candidate == root || core::StartsWith(candidate, root == "/" ? "/" : root + "/")) return candidate;
  return core::Error::New("path escapes SD root");
}

// Makes the host ready for use. For the local card, sd, when given, receives the checked directory
// descriptor; for a TNFS host it is left untouched.
core::Error Server::mountHostSlot(int slot, core::Fd* sd) {
  if (slot < 0 || slot >= maxHostSlots) return core::Error::New(core::Format("invalid host slot %d", slot));
  std::string name = core::Trim(cfg.HostSlots[slot]);
  if (name.empty()) return core::Error::New(core::Format("host slot %d is empty", slot));
  if (isLocalSDHost(name)) {
    // Made again when it went, and checked at each mount.
    core::Error e = inStateDir("sd", [sd](core::Fd& dir) {
      if (sd) *sd = std::move(dir);
      return core::Error();
    });
    if (e) logf("FUJI MountHost[%d] error: %v", slot, logValue(e.Message()));
    return e;
  }
  // A connected client is reused, so several device slots on one host share a connection.
  if (tnfsClientAt(slot)) return core::Error();
  logf("FUJI MountHost[%d]: connecting TNFS %q", slot, logValue(name));
  auto c = DialTNFS(name);
  if (!c.ok()) {
    logf("FUJI MountHost[%d] error: %v", slot, logValue(c.error().Message()));
    return c.error();
  }
  setTNFSClient(slot, c.value());
  return core::Error();
}

core::Error Server::unmountHostSlot(int slot) {
  if (slot < 0 || slot >= maxHostSlots) return core::Error::New(core::Format("invalid host slot %d", slot));
  // The disks go first, while the client they may read through is still in place. Only the mounts
  // end: the configured host and file names stay.
  for (int d = 0; d < maxDeviceSlots; d++) {
    if (cfg.DeviceSlots[d].HostSlot == slot) setDisk(d, nullptr);
  }
  setTNFSClient(slot, nullptr);
  return core::Error();
}

// Checks the slot, mounts its host, drops the old disk, opens the new one and then stores the
// mode.
core::Error Server::mountDeviceSlot(int slot, uint8_t mode) {
  if (slot < 0 || slot >= maxDeviceSlots) return core::Error::New(core::Format("invalid device slot %d", slot));
  deviceSlotState& ds = cfg.DeviceSlots[slot];
  int hs = ds.HostSlot;
  std::string file = core::Trim(ds.Filename);
  if (hs >= maxHostSlots || file.empty()) return core::Error::New(core::Format("device slot %d unconfigured", slot));
  core::Fd sd;
  if (auto e = mountHostSlot(hs, &sd)) return e;
  // A failure before this point keeps the old image in the drive; a failure after it leaves the
  // drive empty.
  setDisk(slot, nullptr);
  // A given mode wins over the stored one, and read-only is the last resort: given 0 over stored 3
  // mounts with 3, given 0 over stored 0 with diskModeRead.
  if (mode == 0) mode = ds.Mode & 3;
  if (mode == 0) mode = diskModeRead;
  bool writable = (mode & diskModeWrite) != 0;
  std::shared_ptr<mountedDisk> disk;
  if (isLocalSDHost(cfg.HostSlots[hs])) {
    auto path = safeLocalSDPath(file);
    if (!path.ok()) return path.error();
    std::string root = sdRoot(stateDir);
    auto fd = openBeneath(sd.get(), root, relativeToRoot(root, path.value()), writable ? O_RDWR : O_RDONLY);
    if (!fd.ok()) return fd.error();
    disk = std::make_shared<localDiskFile>(fd.value(), writable);
  } else {
    auto c = tnfsClientAt(hs);
    // Can happen even after a successful mount, since setTNFSClient keeps no new client once the
    // server is closed.
    if (!c) return core::Error::New(core::Format("tnfs client nil on host slot %d", hs));
    auto f = c->OpenFile(file, writable);
    if (!f.ok()) return f.error();
    disk = std::move(f.value());
  }
  setDisk(slot, disk);
  ds.Mode = mode & 3;
  // The image is mounted whether or not the mode could be kept; the failed save is logged.
  saveConfig();
  logf("FUJI MountImage slot=%d host=%d (%s) file=%q rw=%v", slot, hs, logValue(cfg.HostSlots[hs]), logValue(file),
       writable);
  return core::Error();
}

core::Result<std::vector<DirItem>> Server::listHostDirectory(int hostSlot, std::string_view path,
                                                             std::string_view pattern) {
  core::Fd sd;
  if (auto e = mountHostSlot(hostSlot, &sd)) return e;
  if (!isLocalSDHost(cfg.HostSlots[hostSlot])) {
    auto c = tnfsClientAt(hostSlot);
    if (!c) return core::Error::New(core::Format("tnfs client nil on host slot %d", hostSlot));
    return c->ListDir(path, pattern);
  }
  auto full = safeLocalSDPath(path);
  if (!full.ok()) return full.error();
  std::string root = sdRoot(stateDir);
  auto fd = openBeneath(sd.get(), root, relativeToRoot(root, full.value()), O_RDONLY | O_DIRECTORY);
  if (!fd.ok()) return fd.error();
  // On success the stream owns the descriptor and closedir closes both. On failure it is still
  // ours to close, with errno saved first because close may change it.
  DIR* dir = ::fdopendir(fd.value());
  if (!dir) {
    int err = errno;
    ::close(fd.value());
    return core::Error::New(core::Format("open %s: %s", full.value(), std::strerror(err)));
  }
  std::vector<DirItem> items;
  while (struct dirent* ent = ::readdir(dir)) {
    std::string_view name = ent->d_name;
    if (name.empty() || name[0] == '.') continue;
    DirItem it;
    it.Name = std::string(name);
    struct stat st;
    // A link is described as itself and so is never listed as a directory. When the entry cannot
    // be read, its type comes from readdir and its size and time stay unset.
    bool known = ::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    it.IsDir = known ? S_ISDIR(st.st_mode) : ent->d_type == DT_DIR;
    // Directories skip the pattern, so a guest filtering for "*.dsk" can still walk into them.
    if (!it.IsDir && !pattern.empty() && !patternMatches(pattern, name)) continue;
    if (known) {
      it.Size = static_cast<uint32_t>(st.st_size);
      it.ModTime = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    }
    items.push_back(std::move(it));
  }
  ::closedir(dir);
  // readdir returns entries in no particular order.
  sortDirItems(items);
  return items;
}

}  // namespace gloamer
