/*
 * Puts the board into BOOTSEL mode, finds the volume that then appears and copies a UF2 image onto
 * it. RunJustReflash checks and reads the image before it connects, so a bad file leaves the board
 * alone. It lists the mounted volumes before sending the reflash verb, because only that list
 * tells the board's new volume from others. After the copy it watches for the info file to vanish
 * as the sign of the reboot. Its outcomes all end the process, with 1 on failure and 0 otherwise.
 */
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
#include <optional>
#include <set>
#include <thread>

#include "core/exit.h"
#include "core/format.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"
#include "maintenance/replacing_file.h"
#include "maintenance/uf2_image.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* kTag = "just-reflash";
constexpr const char* kInfoFile = "INFO_UF2.TXT";
// Together with kMountLimit this makes the 13s named in the failure message, so a change to either
// must be carried over to that text.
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
  // No match is reported as a non-zero result and simply leaves the list empty.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) out.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// Trailing slashes are dropped first, so "/a/b.uf2/" gives "b.uf2"; a name without a slash comes
// back unchanged.
std::string BaseName(const std::string& p) {
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

core::Error StatError(const std::string& path, int err) {
  return core::Errorf("stat %s: %s", path, core::ErrnoText(err));
}

// The image must be a non-empty regular file. nullopt: usable; otherwise the
// error of examining it, which is no error when it exists.
std::optional<core::Error> UnusableImage(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return StatError(path, errno);
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return core::Error();
  return std::nullopt;
}

}  // namespace

// Works on the text alone and resolves no links. Equal directories must come out as equal strings,
// since mounts are compared by path: "/media/x//RP2/" becomes "/media/x/RP2". The size check keeps
// "/" itself from being emptied.
std::string cleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::vector<std::string> bootselPatterns(const std::string& user) {
  std::vector<std::string> out;
  // With an empty name the patterns would collapse to "/media/RP*" and "/run/media/RP*", so they
  // are left out.
  if (!user.empty()) {
    out.push_back(cleanPath("/media/" + user + "/RP*"));
    out.push_back(cleanPath("/run/media/" + user + "/RP*"));
  }
  // These can match the user's own directories a second time; collectBootselMounts drops the
  // repeats.
  for (const char* p : {"/media/*/RP*", "/run/media/*/RP*", "/Volumes/RP*"}) out.emplace_back(p);
  return out;
}

std::vector<std::string> collectBootselMounts(const std::vector<std::string>& patterns) {
  std::vector<std::string> found;
  std::set<std::string> seen;
  for (const auto& pattern : patterns) {
    for (const auto& match : Glob(pattern)) {
      std::string dir = cleanPath(match);
      // A matching name is not enough: the directory must also hold the info file. The cleaned
      // path is what identifies a mount, so one found through two patterns is listed once, at its
      // first place.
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

// The first part is the destination path, filled in on failure as well, and empty only when the
// image is empty.
std::pair<std::string, core::Error> copyUf2ToMount(const std::string& uf2Path, const core::Bytes& image,
                                                   const std::string& mountDir) {
  if (image.empty()) return {"", core::Errorf("invalid UF2 file %q", uf2Path)};
  const std::string dest = cleanPath(mountDir + "/" + BaseName(uf2Path));
  // No link is followed on the volume: the image lands in the directory itself.
  int out = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return {dest, core::Errorf("open %s: %s", dest, core::ErrnoText(errno))};
  core::Error writeErr = WriteFully(out, dest, image);
  core::Error syncErr, closeErr;
  if (!writeErr && ::fsync(out) != 0) syncErr = core::Errorf("sync %s: %s", dest, core::ErrnoText(errno));
  // The close runs even after a failed write, so the descriptor is released, but its error is then
  // not recorded and the write error stays the one reported.
  if (::close(out) != 0 && !writeErr) closeErr = core::Errorf("close %s: %s", dest, core::ErrnoText(errno));
  // A write error counts whatever the volume does next; only sync and close errors are excused
  // when the info file is gone.
  if (writeErr) return {dest, writeErr};
  // The boot loader reboots as soon as the image is complete, which can fail
  // the sync or close under us: that is success.
  if (Exists(mountDir + "/" + kInfoFile)) {
    if (syncErr) return {dest, syncErr};
    if (closeErr) return {dest, closeErr};
  }
  return {dest, core::Error()};
}

void RunJustReflash(const std::string& uf2Path) {
  // Read once: what was checked is what the volume gets, whatever happens to
  // the file while the board reboots.
  core::Bytes image;
  std::optional<core::Error> bad = UnusableImage(uf2Path);
  if (!bad) {
    auto read = ReadUf2Image(uf2Path);
    if (read.ok()) image = std::move(read.value());
    else bad = read.error();
  }
  if (bad) {
    core::WriteAll(2, core::Format("%s: invalid UF2 path %q: %v\n", kTag, uf2Path, *bad));
    core::Exit(1);
  }
  JustConnection c = justConnect(kTag);
  // A volume already mounted belongs to another board in BOOTSEL: never ours.
  const std::vector<std::string> before = findBootselMounts();
  // Both this set and the later searches hold cleaned paths, so a plain string lookup tells old
  // volumes from new ones.
  const std::set<std::string> foreign(before.begin(), before.end());
  auto [resp, err] = RodeRovCall(*c.toPico, kVerbReflash, {}, oneShotReplyTimeout(kReflashTimeout));
  if (reportCallFailure(kTag, resp, err)) core::Exit(1);
  c.disconnect();
  core::WriteAll(1, core::Format("%s: Pico entering BOOTSEL mode, waiting for mount...\n", kTag));
  std::this_thread::sleep_for(kBeforePolling);

  std::vector<std::string> mounts;
  const auto deadline = std::chrono::steady_clock::now() + kMountLimit;
  for (;;) {
    // The list is rebuilt on each round, so a volume that has vanished again is not kept.
    mounts.clear();
    for (auto& m : findBootselMounts()) {
      if (!foreign.count(m)) mounts.push_back(std::move(m));
    }
    // The deadline is tested after the search, so at least one search takes place.
    if (!mounts.empty() || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kPollEvery);
  }
  if (mounts.empty()) {
    core::WriteAll(2, core::Format("%s: FAIL: no mounted BOOTSEL volume (INFO_UF2.TXT) found within 13s\n", kTag));
    core::Exit(1);
  }
  // Two new volumes cannot be told apart, and a guess could flash another board.
  if (mounts.size() > 1) {
    core::WriteAll(2, core::Format("%s: FAIL: multiple BOOTSEL volumes mounted (%v); refusing ambiguous flash\n", kTag,
                             mounts));
    core::Exit(1);
  }

  const std::string& dir = mounts[0];
  auto [dest, copyErr] = copyUf2ToMount(uf2Path, image, dir);
  // Printed before the error check, so a failed copy also shows where it was headed.
  core::WriteAll(1, core::Format("%s: %s -> %s\n", kTag, uf2Path, dest));
  if (copyErr) {
    core::WriteAll(2, core::Format("%s: copy FAIL: %v\n", kTag, copyErr));
    core::Exit(1);
  }

  core::WriteAll(1, core::Format("%s: copy done, waiting for reboot...\n", kTag));
  const std::string info = dir + "/" + kInfoFile;
  // This only bounds the wait: if the info file is still there after kRebootLimit, the run goes on
  // to the final pause all the same.
  const auto rebootDeadline = std::chrono::steady_clock::now() + kRebootLimit;
  while (Exists(info) && std::chrono::steady_clock::now() < rebootDeadline) std::this_thread::sleep_for(kPollEvery);
  std::this_thread::sleep_for(kAfterReboot);
  core::WriteAll(1, core::Format("%s: OK\n", kTag));
  core::Exit(0);
}
