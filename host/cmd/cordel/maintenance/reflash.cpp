#include "maintenance/reflash.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <thread>

#include "core/exit.h"
#include "core/format.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTag = "just-reflash";
constexpr const char* kInfoFile = "INFO_UF2.TXT";
constexpr auto kBeforePolling = 1s;
constexpr auto kMountLimit = 12s;
constexpr auto kPollEvery = 250ms;
constexpr auto kRebootLimit = 8s;
constexpr auto kAfterReboot = 2s;

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

std::vector<std::string> Glob(const std::string& pattern) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

core::Error StatError(const std::string& path, int err) {
  return core::Errorf("stat %s: %s", path, core::ErrnoText(err));
}

// The image must be a non-empty regular file. nullopt: usable (size set);
// otherwise the error of examining it, which is no error when it exists.
std::optional<core::Error> UnusableImage(const std::string& path, off_t& size) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return StatError(path, errno);
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return core::Error();
  size = st.st_size;
  return std::nullopt;
}

core::Error CopyAll(int in, const std::string& from, int out, const std::string& to, int64_t& copied) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Errorf("read %s: %s", from, core::ErrnoText(errno));
    if (n == 0) return core::Error();
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return core::Errorf("write %s: %s", to, core::ErrnoText(errno));
      off += w;
      copied += w;
    }
  }
}

constexpr size_t kUf2Block = 512;
constexpr uint32_t kUf2MagicStart0 = 0x0A324655;
constexpr uint32_t kUf2MagicStart1 = 0x9E5D5157;
constexpr uint32_t kUf2MagicEnd = 0x0AB16F30;
constexpr uint32_t kUf2FamilyIdPresent = 0x2000;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The blocks of one family seen so far.
struct Uf2Family {
  uint32_t count = 0;
  std::vector<bool> seen;
  uint64_t distinct = 0;
};

}  // namespace

core::Error CheckUf2Image(const std::string& path) {
  const core::Error notUf2 = core::Errorf("not a UF2 image");
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Errorf("open %s: %s", path, core::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::Errorf("stat %s: %s", path, core::ErrnoText(errno));
  if (!S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size % kUf2Block != 0) return notUf2;
  const uint64_t blocks = static_cast<uint64_t>(st.st_size) / kUf2Block;

  // Keyed by family id, with blocks that name none under a key of their own.
  std::map<uint64_t, Uf2Family> families;
  uint64_t claimed = 0;  // the block counts of all families: at most the blocks there are
  uint8_t b[kUf2Block];
  for (uint64_t i = 0; i < blocks; ++i) {
    size_t got = 0;
    while (got < kUf2Block) {
      ssize_t n = ::read(fd, b + got, kUf2Block - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return core::Errorf("read %s: %s", path, core::ErrnoText(errno));
      if (n == 0) return notUf2;  // shorter than it was
      got += static_cast<size_t>(n);
    }
    if (Le32(b) != kUf2MagicStart0 || Le32(b + 4) != kUf2MagicStart1 || Le32(b + kUf2Block - 4) != kUf2MagicEnd) {
      return notUf2;
    }
    const uint32_t flags = Le32(b + 8), blockNo = Le32(b + 20), count = Le32(b + 24);
    const uint64_t key = flags & kUf2FamilyIdPresent ? Le32(b + 28) : uint64_t{1} << 32;
    Uf2Family& f = families[key];
    if (f.count == 0) {
      claimed += count;
      if (count == 0 || claimed > blocks) return notUf2;
      f.count = count;
      f.seen.assign(count, false);
    }
    if (count != f.count || blockNo >= count) return notUf2;
    if (!f.seen[blockNo]) {
      f.seen[blockNo] = true;
      ++f.distinct;
    }
  }
  for (const auto& [key, f] : families) {
    if (f.distinct != f.count) return notUf2;
  }
  return core::Error();
}

std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> bootselPatterns(const std::string& user) {
  std::vector<std::string> out;
  if (!user.empty()) {
    out.push_back(cleanPath("/media/" + user + "/RP*"));
    out.push_back(cleanPath("/run/media/" + user + "/RP*"));
  }
  for (const char* p : {"/media/*/RP*", "/run/media/*/RP*", "/Volumes/RP*"}) out.emplace_back(p);
  return out;
}

std::vector<std::string> collectBootselMounts(const std::vector<std::string>& patterns) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    for (const auto& match : Glob(pattern)) {
      std::string dir = cleanPath(match);
      if (seen.count(dir) || !IsDir(dir) || !Exists(dir + "/" + kInfoFile)) continue;
      seen.insert(dir);
      found.push_back(dir);
    }
  }
  return found;
}

std::vector<std::string> findBootselMounts() {
  const char* user = std::getenv("USER");
  return collectBootselMounts(bootselPatterns(user ? user : ""));
}

std::pair<std::string, core::Error> copyUf2ToMount(const std::string& uf2Path, const std::string& mountDir) {
  off_t size = 0;
  if (auto bad = UnusableImage(uf2Path, size)) {
    if (*bad) return {"", *bad};
    return {"", core::Errorf("invalid UF2 file %q", uf2Path)};
  }
  const std::string dest = cleanPath(mountDir + "/" + BaseName(uf2Path));
  int in = ::open(uf2Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return {dest, core::Errorf("open %s: %s", uf2Path, core::ErrnoText(errno))};
  // No link is followed on the volume: the image lands in the directory itself.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return {dest, core::Errorf("open %s: %s", dest, core::ErrnoText(e))};
  }
  int64_t copied = 0;
  core::Error copyErr = CopyAll(in, uf2Path, out, dest, copied);
  ::close(in);
  core::Error syncErr, closeErr;
  if (!copyErr && ::fsync(out) != 0) syncErr = core::Errorf("sync %s: %s", dest, core::ErrnoText(errno));
  if (::close(out) != 0 && !copyErr) closeErr = core::Errorf("close %s: %s", dest, core::ErrnoText(errno));
  if (copyErr) return {dest, copyErr};
  if (copied != static_cast<int64_t>(size)) {
    return {dest, core::Errorf("short write (%d of %d bytes)", copied, static_cast<int64_t>(size))};
  }
  // The boot loader reboots as soon as the image is complete, which can fail
  // the sync or close under us: that is success.
  if (Exists(mountDir + "/" + kInfoFile)) {
    if (syncErr) return {dest, syncErr};
    if (closeErr) return {dest, closeErr};
  }
  return {dest, core::Error()};
}

void RunJustReflash(const std::string& uf2Path) {
  off_t size = 0;
  std::optional<core::Error> bad = UnusableImage(uf2Path, size);
  if (!bad) {
    if (core::Error err = CheckUf2Image(uf2Path)) bad = err;
  }
  if (bad) {
    core::WriteAll(2, core::Format("%s: invalid UF2 path %q: %v\n", kTag, uf2Path, *bad));
    core::Exit(1);
  }
  JustConnection c = justConnect(kTag);
  // A volume already mounted belongs to another board in BOOTSEL: never ours.
  const std::vector<std::string> before = findBootselMounts();
  const std::set<std::string> foreign(before.begin(), before.end());
  auto [resp, err] = RodeRovCall(*c.toPico, kVerbReflash, {}, oneShotReplyTimeout(kReflashTimeout));
  if (reportCallFailure(kTag, resp, err)) core::Exit(1);
  c.disconnect();
  core::WriteAll(1, core::Format("%s: Pico entering BOOTSEL mode, waiting for mount...\n", kTag));
  std::this_thread::sleep_for(kBeforePolling);

  std::vector<std::string> mounts;
  const auto deadline = std::chrono::steady_clock::now() + kMountLimit;
  for (;;) {
    mounts.clear();
    for (auto& m : findBootselMounts()) {
      if (!foreign.count(m)) mounts.push_back(std::move(m));
    }
    if (!mounts.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  if (mounts.empty()) {
    core::WriteAll(2, core::Format("%s: FAIL: no mounted BOOTSEL volume (INFO_UF2.TXT) found within 13s\n", kTag));
    core::Exit(1);
  }
  if (mounts.size() > 1) {
    core::WriteAll(2, core::Format("%s: FAIL: multiple BOOTSEL volumes mounted (%v); refusing ambiguous flash\n", kTag,
                             mounts));
    core::Exit(1);
  }

  const std::string& dir = mounts[0];
  auto [dest, copyErr] = copyUf2ToMount(uf2Path, dir);
  core::WriteAll(1, core::Format("%s: %s -> %s\n", kTag, uf2Path, dest));
  if (copyErr) {
    core::WriteAll(2, core::Format("%s: copy FAIL: %v\n", kTag, copyErr));
    core::Exit(1);
  }

  core::WriteAll(1, core::Format("%s: copy done, waiting for reboot...\n", kTag));
  const std::string info = dir + "/" + kInfoFile;
  const auto rebootDeadline = std::chrono::steady_clock::now() + kRebootLimit;
  while (Exists(info) && std::chrono::steady_clock::now() < rebootDeadline) std::this_thread::sleep_for(kPollEvery);
  std::this_thread::sleep_for(kAfterReboot);
  core::WriteAll(1, core::Format("%s: OK\n", kTag));
  core::Exit(0);
}
