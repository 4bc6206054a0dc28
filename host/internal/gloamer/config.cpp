#include "gloamer/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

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
  if (!state) {
    auto opened = OpenStateDirs(stateDir);
    if (!opened.ok()) logf("FUJI state directory %q not used (%s)", stateDir, opened.error().Message());
    state = opened.ok() ? opened.value() : std::make_shared<const StateDirs>();
  }
  cfg = persistedConfig{};
  cfg.HostSlots[0] = "SD";
  cfg.HostSlots[1] = defaultTNFSHost;
  const std::string path = (std::filesystem::path(stateDir) / "config.json").string();
  // A pipe or a device at the name must not hold up the start: only a
  // regular file is read, and anything else counts as a corrupt record.
  auto notUsed = [&](const std::string& why) { logf("FUJI config %q not used (%s); using the defaults", path, why); };
  int fd = openRegularAt(state->dir.get(), "config.json", O_RDONLY);
  if (fd < 0) {
    int err = errno;
    if (err != ENOENT) notUsed(err == EINVAL ? "not a regular file" : core::ErrnoText(err));
    return;
  }
  // Sized before it is read, so a huge or sparse file costs neither memory nor time.
  auto text = core::ReadRegularFile(fd, maxConfigBytes, path);
  std::string why = text.ok() ? "" : text.error().Unwrap().Message();
  if (why.empty() && !decodeConfig(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()), cfg)) {
    why = "not a valid record";
  }
  if (!why.empty()) notUsed(why);
}

void Server::saveConfig() {
  // Written beside the file and renamed over it, so a crash never leaves a
  // truncated record and a link planted at the name is replaced, not followed.
  const int dir = state->dir.get();
  // Named for this process and this save, so that two consoles sharing the
  // directory never write into one temporary.
  static std::atomic<unsigned> saves{0};
  const std::string tmp = core::Format(".config.json.%d.%d", ::getpid(), saves++);
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, encodeConfig(cfg)) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::renameat(dir, tmp.c_str(), dir, "config.json") != 0) ::unlinkat(dir, tmp.c_str(), 0);
}

}  // namespace gloamer
