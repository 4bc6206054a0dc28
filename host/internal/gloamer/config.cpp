#include "gloamer/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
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
  if (auto e = MakeStateDirs(stateDir)) logf("FUJI state directory: %s", e.Message());
  cfg = persistedConfig{};
  cfg.HostSlots[0] = "SD";
  cfg.HostSlots[1] = defaultTNFSHost;
  const std::string path = (std::filesystem::path(stateDir) / "config.json").string();
  auto notUsed = [&](const std::string& why) { logf("FUJI config %q not used (%s); using the defaults", path, why); };
  // Reached as open(2) would, the user's own links included, but only
  // through places no other user can change.
  auto checked = core::OpenOwnedPath(path);
  if (!checked.ok()) {
    if (!checked.error().Is(core::ErrPathMissing())) notUsed(checked.error().Message());
    return;
  }
  core::Fd at(checked.value());
  // A pipe or a device at the name must not hold up the start: only a
  // regular file is read, and anything else counts as a corrupt record.
  struct stat st;
  if (::fstat(at.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    notUsed("not a regular file");
    return;
  }
  // The very file checked, opened for reading.
  auto fd = core::OpenRegularFile(AT_FDCWD, core::Format("/proc/self/fd/%d", at.get()), O_RDONLY, path);
  // Sized before it is read, so a huge or sparse file costs neither memory nor time.
  auto text = fd.ok() ? core::ReadRegularFile(fd.value(), maxConfigBytes, path) : core::Result<core::Bytes>(fd.error());
  std::string why = text.ok() ? "" : text.error().Unwrap().Message();
  if (why.empty() && !decodeConfig(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), cfg)) {
    why = "not a valid record";
  }
  if (!why.empty()) notUsed(why);
}

core::Error Server::saveConfig() {
  const std::string path = (std::filesystem::path(stateDir) / "config.json").string();
  core::Error err = inStateDir("", [this](core::Fd& dir) {
    // Written beside the file and renamed over it, so a crash never leaves a
    // truncated record and a link at the name is replaced, not followed.
    // Named for this process and this save, so that two consoles sharing the
    // directory never write into one temporary.
    static std::atomic<unsigned> saves{0};
    const std::string tmp = core::Format(".config.json.%d.%d", ::getpid(), saves++);
    auto failed = [](int err) { return core::Errorf("%s", core::ErrnoText(err)); };
    int fd = ::openat(dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    int err = 0;
    errno = 0;
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, encodeConfig(cfg)) || ::fsync(fd) != 0) err = errno ? errno : EIO;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::renameat(dir.get(), tmp.c_str(), dir.get(), "config.json") != 0) err = errno;
    if (err == 0) return core::Error();
    ::unlinkat(dir.get(), tmp.c_str(), 0);
    return failed(err);
  });
  if (err) logf("FUJI config %q not saved (%s)", path, err.Message());
  return err;
}

}  // namespace gloamer
