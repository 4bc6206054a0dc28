#include "gloamer/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <utility>
#include <vector>
#include <nlohmann/json.hpp>

#include "core/owned_path.h"
#include "core/regular_file.h"
#include "gloamer/local_disk.h"
#include "gloamer/state_dirs.h"
#include "gloamer/server.h"

namespace gloamer {

namespace {

using ordered = nlohmann::ordered_json;

// A JSON value of the record's shape, or false; null counts as absent.
bool takeString(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool takeByte(const nlohmann::json& v, uint8_t& out) {
  if (v.is_null()) return true;
  if (!v.is_number_integer() && !v.is_number_unsigned()) return false;
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > 255) return false;
  } else if (v.get<int64_t>() < 0 || v.get<int64_t>() > 255) {
    return false;
  }
  out = static_cast<uint8_t>(v.get<int64_t>());
  return true;
}

bool writeAll(int fd, const std::string& s) {
  size_t put = 0;
  while (put < s.size()) {
    ssize_t n = ::write(fd, s.data() + put, s.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    put += n;
  }
  return true;
}

// Far past any record the adapter writes: a larger file is not read at all.
constexpr size_t maxConfigBytes = 1 << 20;

}  // namespace

std::string encodeConfig(const persistedConfig& c) {
  ordered j;
  j["ssid"] = c.SSID;
  j["password"] = c.Password;
  j["host_slots"] = ordered::array();
  for (const auto& h : c.HostSlots) j["host_slots"].push_back(h);
  j["device_slots"] = ordered::array();
  for (const auto& d : c.DeviceSlots) {
    ordered o;
    o["host_slot"] = d.HostSlot;
    o["mode"] = d.Mode;
    o["filename"] = d.Filename;
    j["device_slots"].push_back(o);
  }
  // A guest's bytes need not be UTF-8; replace them rather than lose the save.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool decodeConfig(std::string_view text, persistedConfig& c) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return false;
  persistedConfig got;
  got.SSID.clear();
  for (auto& d : got.DeviceSlots) d.HostSlot = 0;
  if (j.is_object()) {
    if (j.contains("ssid") && !takeString(j["ssid"], got.SSID)) return false;
    if (j.contains("password") && !takeString(j["password"], got.Password)) return false;
    if (j.contains("host_slots") && !j["host_slots"].is_null()) {
      const auto& a = j["host_slots"];
      if (!a.is_array()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        std::string s;
        if (!takeString(a[i], s)) return false;
        if (i < got.HostSlots.size()) got.HostSlots[i] = s;
      }
    }
    if (j.contains("device_slots") && !j["device_slots"].is_null()) {
      const auto& a = j["device_slots"];
      if (!a.is_array()) return false;
      for (size_t i = 0; i < a.size(); i++) {
        deviceSlotState d;
        d.HostSlot = 0;
        const auto& o = a[i];
        if (!o.is_null()) {
          if (!o.is_object()) return false;
          if (o.contains("host_slot") && !takeByte(o["host_slot"], d.HostSlot)) return false;
          if (o.contains("mode") && !takeByte(o["mode"], d.Mode)) return false;
          if (o.contains("filename") && !takeString(o["filename"], d.Filename)) return false;
        }
        if (i < got.DeviceSlots.size()) got.DeviceSlots[i] = d;
      }
    }
  }
  if (!got.SSID.empty()) c.SSID = got.SSID;
  c.Password = got.Password;
  c.HostSlots = got.HostSlots;
  c.DeviceSlots = got.DeviceSlots;
  return true;
}

void Server::loadOrInitConfig() {
  if (auto e = makeStateDirs()) logf("FUJI state directory: %s", e.Message());
  sweepKilledSaves();
  cfg = persistedConfig{};
  cfg.HostSlots[0] = "SD";
  cfg.HostSlots[1] = defaultTNFSHost;
  const std::string path = (std::filesystem::path(stateDir) / "config.json").string();
  auto notUsed = [&](std::string why) {
    // The reason names the path already; the line names it once.
    for (const std::string& lead : {path + ": ", path + " "}) {
      if (why.starts_with(lead)) {
        why.erase(0, lead.size());
        break;
      }
    }
    logf("FUJI config %q not used (%s); using the defaults", path, why);
  };
  // Reached as open(2) would, the user's own links included, but only
  // through places no other user can change, and opened as what was
  // checked. Without waiting: a pipe or a device at the name must not hold
  // up the start.
  auto fd = core::OpenOwnedFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd.ok()) {
    if (!fd.error().Is(core::ErrPathMissing())) notUsed(fd.error().Message());
    return;
  }
  // Only a regular file, sized before it is read, so a huge or sparse file
  // costs neither memory nor time; anything else counts as a corrupt record.
  auto text = core::ReadRegularFile(fd.value(), maxConfigBytes, path);
  std::string why = text.ok() ? "" : text.error().Unwrap().Message();
  if (why.empty() && !decodeConfig(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), cfg)) {
    why = "not a valid record";
  }
  if (!why.empty()) notUsed(why);
}

namespace {

// A save's temporary: this prefix and 16 random hex digits, a name no person
// gives a file, so the sweep never takes a user's own copy beside the record.
constexpr std::string_view tempPrefix = ".config.json.cordel-saving-";

bool isSaveTemporary(std::string_view name) {
  if (!name.starts_with(tempPrefix)) return false;
  std::string_view rest = name.substr(tempPrefix.size());
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  return rest.size() == 16 && std::all_of(rest.begin(), rest.end(), hex);
}

std::string randomTag() {
  uint64_t v = 0;
  if (::getrandom(&v, sizeof v, GRND_NONBLOCK) != sizeof v) {
    // Unique enough with the exclusive create that follows.
    static std::atomic<uint64_t> n{0};
    v = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) * 0x9E3779B97F4A7C15u ^
        (uint64_t(::getpid()) << 32) ^ n++;
  }
  return core::Format("%016x", v);
}

// Whether name in dir still is the file open at fd.
bool stillNamed(int dir, const std::string& name, int fd) {
  struct stat a, b;
  return ::fstatat(dir, name.c_str(), &a, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &b) == 0 &&
         a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A new temporary beneath dir, locked, so that no sweep takes it for a
// killed save's: its descriptor and name. Where the file system has no locks
// it goes unlocked, and no sweep removes anything there.
core::Result<std::pair<core::Fd, std::string>> newSaveTemporary(int dir) {
  for (int tries = 0; tries < 8; tries++) {
    std::string name = std::string(tempPrefix) + randomTag();
    core::Fd fd(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      if (errno == EEXIST) continue;
      return core::Errorf("%s", core::ErrnoText(errno));
    }
    while (::flock(fd.get(), LOCK_EX) != 0 && errno == EINTR) {
    }
    // A sweep between the create and the lock took it: another name.
    if (stillNamed(dir, name, fd.get())) return std::pair{std::move(fd), std::move(name)};
  }
  return core::Errorf("%s", core::ErrnoText(EEXIST));
}

// Removes what saves killed midway left beneath dir: each a whole record with
// the pass phrase. Only regular files of the user's that no live save holds
// locked; what could not be removed, for the log.
std::vector<std::string> sweepTemporaries(int dir) {
  std::vector<std::string> names, left;
  core::Fd list(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* d = list.get() < 0 ? nullptr : ::fdopendir(list.get());
  if (!d) return left;
  list.release();
  while (struct dirent* ent = ::readdir(d)) {
    if (isSaveTemporary(ent->d_name)) names.emplace_back(ent->d_name);
  }
  ::closedir(d);
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0 || !stillNamed(dir, name, fd.get()) || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
      left.push_back(core::Format("%s (%s)", name, core::ErrnoText(errno)));
    }
  }
  return left;
}

void logNotRemoved(Server& s, const std::vector<std::string>& left) {
  for (const std::string& l : left) s.logf("FUJI config temporary %s in %q not removed", l, s.stateDir);
}

}  // namespace

void Server::sweepKilledSaves() {
  std::vector<std::string> left;
  (void)inStateDir("", [&left](core::Fd& dir) {
    left = sweepTemporaries(dir.get());
    return core::Error();
  });
  // Logged once the state directory is let go: a line may end the program,
  // and the exit removes a directory of the session's own.
  logNotRemoved(*this, left);
}

void Server::saveConfig() {
  const std::string path = (std::filesystem::path(stateDir) / "config.json").string();
  std::vector<std::string> left;
  core::Error err = inStateDir("", [&](core::Fd& dir) {
    left = sweepTemporaries(dir.get());
    // Written beside the file and renamed over it, so a crash never leaves a
    // truncated record and a link at the name is replaced, not followed.
    auto tmp = newSaveTemporary(dir.get());
    if (!tmp.ok()) return tmp.error();
    const auto& [fd, name] = tmp.value();
    int code = 0;
    errno = 0;
    if (::fchmod(fd.get(), 0600) != 0 || !writeAll(fd.get(), encodeConfig(cfg)) || ::fsync(fd.get()) != 0) {
      code = errno ? errno : EIO;
    }
    if (code == 0 && ::renameat(dir.get(), name.c_str(), dir.get(), "config.json") != 0) code = errno;
    if (code != 0) ::unlinkat(dir.get(), name.c_str(), 0);
    // Closed, and so unlocked, only once it is renamed or removed.
    return code ? core::Errorf("%s", core::ErrnoText(code)) : core::Error();
  });
  logNotRemoved(*this, left);
  if (err) logf("FUJI config %q not saved (%s)", path, err.Message());
}

}  // namespace gloamer
