#include "services/pak.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <unordered_map>

#include "core/owned_path.h"
#include "core/regular_file.h"
#include "core/strings.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/test_seams.h"
#include "services/file_handles.h"

std::shared_ptr<PakMount> activePak;

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool isTrue(const std::string& v) { return v == "true" || v == "1" || v == "yes"; }

// A decimal integer with an optional sign, and nothing else.
bool parseInt(const std::string& v, int64_t& out) {
  std::string_view s = v;
  bool negative = !s.empty() && s[0] == '-';
  if (!s.empty() && (s[0] == '+' || negative)) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  std::string digits = (negative ? "-" : "") + std::string(s);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return ec == std::errc() && end == digits.data() + digits.size();
}

void appendList(std::vector<std::string>& to, const std::string& value) {
  for (const std::string& piece : core::Split(value, ',')) {
    std::string t = core::Trim(piece);
    if (!t.empty()) to.push_back(std::move(t));
  }
}

void applyManifestLine(PakManifest& m, const std::string& raw) {
  std::string line = core::Trim(raw);
  if (line.empty() || line[0] == '#' || line[0] == ';') return;
  size_t eq = line.find('=');
  if (eq == std::string::npos) return;
  std::string key = lower(core::Trim(std::string_view(line).substr(0, eq)));
  std::string value = core::Trim(std::string_view(line).substr(eq + 1));
  if (size_t hash = value.find(" #"); hash != std::string::npos) value = core::Trim(value.substr(0, hash));
  if (key == "name") {
    m.Name = value;
  } else if (key == "version") {
    m.Version = value;
  } else if (key == "description") {
    m.Description = value;
  } else if (key == "boards") {
    appendList(m.Boards, value);
  } else if (key == "terminal") {
    m.Terminal = lower(value);
  } else if (key == "os9_level") {
    int64_t n;
    if (parseInt(value, n)) {
      m.Os9Level = n;
      m.HasOs9Level = true;
    }
  } else if (key == "pass_ctrl_c") {
    m.HasPassCtrlC = true;
    m.PassCtrlC = isTrue(value);
  } else if (key == "coco3_display") {
    m.HasCoco3 = true;
    m.Coco3Display = isTrue(value);
  } else if (key == "rw" || key == "rw_drives") {
    appendList(m.RwFiles, value);
  }
}

constexpr size_t kMaxManifestLine = 65536;

}  // namespace

PakManifest parseManifestReader(std::istream& in) {
  PakManifest m;
  std::streambuf* sb = in.rdbuf();
  std::string line;
  for (;;) {
    line.clear();
    int c;
    while ((c = sb->sbumpc()) != std::char_traits<char>::eof() && c != '\n') {
      line.push_back(static_cast<char>(c));
      if (line.size() >= kMaxManifestLine) return m;  // too long: the rest is ignored
    }
    bool atEnd = c == std::char_traits<char>::eof();
    if (atEnd && line.empty()) return m;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    applyManifestLine(m, line);
    if (atEnd) return m;
  }
}

namespace {

// A lexically cleaned path; relative paths stay relative and keep their leading "..".
std::string cleanPath(const std::string& p) {
  bool rooted = !p.empty() && p[0] == '/';
  std::vector<std::string> comps;
  for (std::string& c : core::Split(p, '/')) {
    if (c.empty() || c == ".") continue;
    if (c == ".." && !comps.empty() && comps.back() != "..") {
      comps.pop_back();
      continue;
    }
    if (c == ".." && rooted) continue;
    comps.push_back(std::move(c));
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < comps.size(); i++) out += (i ? "/" : "") + comps[i];
  return out.empty() ? "." : out;
}

std::string lastElement(const std::string& clean) {
  if (clean == "/") return clean;
  size_t slash = clean.rfind('/');
  return slash == std::string::npos ? clean : clean.substr(slash + 1);
}

core::Error tooLarge(uint64_t limit) { return core::Errorf("member is larger than %d bytes", limit); }

// A copy that would take the pak past what it may stage in one start-up.
const core::Error errPastPakBound = core::Error::New("past the pak's staging bound");

// How much one member may bring: its own bound, and what its pak may still stage.
struct Bound {
  uint64_t member;
  uint64_t pakLeft = UINT64_MAX;

  core::Error check(uint64_t n) const {
    if (n > member) return tooLarge(member);
    if (n > pakLeft) return errPastPakBound;
    return {};
  }
};

struct ZipDiscard {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipArchive = std::unique_ptr<zip_t, ZipDiscard>;
struct ZipFileClose {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipMember = std::unique_ptr<zip_file_t, ZipFileClose>;

core::Error zipError(zip_error_t* e) {
  std::string s = zip_error_strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return core::Error::New(s);
}

core::Result<ZipArchive> openZip(const std::string& path) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (z == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    core::Error err = zipError(&e);
    zip_error_fini(&e);
    return err;
  }
  return ZipArchive(z);
}

// The first member, in directory order, whose whole name matches ignoring letter case; -1 for none.
int64_t findMember(zip_t* z, const std::string& name) {
  zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; i++) {
    const char* got = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (got != nullptr && equalFold(got, name)) return i;
  }
  return -1;
}

// Feeds sink what read gives up to the end, refusing more than the bound, whatever a header says.
template <class Read, class Sink>
core::Error boundedCopy(Read read, const Bound& bound, Sink sink) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t total = 0;
  for (;;) {
    core::Result<size_t> n = read(buf.data(), buf.size());
    if (!n.ok()) return n.error();
    if (*n == 0) return {};
    total += *n;
    if (auto err = bound.check(total)) return err;
    if (auto err = sink(buf.data(), *n)) return err;
  }
}

template <class Sink>
core::Error readZipMember(zip_t* z, int64_t idx, const Bound& bound, Sink sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  // What the header says is enough to refuse; what comes out is checked anyway.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    if (auto err = bound.check(st.size)) return err;
  }
  ZipMember f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0));
  if (!f) return zipError(zip_get_error(z));
  auto read = [&f](uint8_t* b, size_t n) -> core::Result<size_t> {
    zip_int64_t got = zip_fread(f.get(), b, n);
    if (got < 0) return zipError(zip_file_get_error(f.get()));
    return static_cast<size_t>(got);
  };
  return boundedCopy(read, bound, sink);
}

// Opens a member of a directory pak beneath its directory, following no link; regular files only.
core::Result<PcFd> openDirMember(const std::string& root, const std::string& member) {
  std::vector<std::string> comps = rootedComponents(member);
  std::string host = root;
  PcFd dir(open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return sysError("open", host, errno);
  if (comps.empty()) return sysError("open", host, EISDIR);
  for (size_t i = 0; i + 1 < comps.size(); i++) {
    host += "/" + comps[i];
    PcFd next(openat(dir.get(), comps[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return sysError("open", host, errno);
    dir = std::move(next);
  }
  host += "/" + comps.back();
  // Non-blocking, so a pipe cannot stall the open.
  PcFd fd(openat(dir.get(), comps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return sysError("open", host, errno);
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return sysError("stat", host, errno);
  if (!S_ISREG(st.st_mode)) return core::Errorf("open %s: not a regular file", host);
  return fd;
}

template <class Sink>
core::Error readDirMember(const std::string& root, const std::string& member, const Bound& bound, Sink sink) {
  auto fd = openDirMember(root, member);
  if (!fd.ok()) return fd.error();
  struct stat st;
  if (fstat(fd->get(), &st) == 0) {
    if (auto err = bound.check(static_cast<uint64_t>(st.st_size))) return err;
  }
  auto read = [&](uint8_t* b, size_t n) -> core::Result<size_t> {
    ssize_t got;
    do {
      got = ::read(fd->get(), b, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return sysError("read", root + "/" + member, errno);
    return static_cast<size_t>(got);
  };
  return boundedCopy(read, bound, sink);
}

// A member read whole through copy (one of the readers above), bounded; found is false on any failure.
template <class Copy>
std::pair<core::Bytes, bool> wholeMember(Copy copy) {
  core::Bytes out;
  core::Error err = copy(Bound{kPakMaxWholeRead}, [&out](const uint8_t* p, size_t n) {
    out.insert(out.end(), p, p + n);
    return core::Error();
  });
  if (err) return {{}, false};
  return {std::move(out), true};
}

std::pair<core::Bytes, bool> wholeZipMember(zip_t* z, const std::string& member) {
  int64_t idx = findMember(z, member);
  if (idx < 0) return {{}, false};
  return wholeMember([&](const Bound& bound, auto sink) { return readZipMember(z, idx, bound, sink); });
}

std::string randomSuffix() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return core::Format("%08x%d", rd(), ++counter);
}

// Removes path and all beneath it, following no link.
void removeAllAt(int parent, const char* name) {
  if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    DIR* d = fdopendir(fd);
    if (d == nullptr) {
      close(fd);
    } else {
      std::vector<std::string> names;
      while (struct dirent* de = readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      for (const std::string& n : names) removeAllAt(dirfd(d), n.c_str());
      closedir(d);
    }
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// What an exit must remove while a mount stages its copies: the temporary
// directory and the copies still being written. Each is registered before
// it is made; once cleaned up, nothing more is made, so an exit on another
// thread cannot race a copy into place.
struct Staging {
  bool closed = false;
  std::string tempDir;
  std::set<std::string> partial;
};
std::mutex stagingMu;
Staging staging;
bool stagingEnded = false;  // the program is ending: every later mount stages nothing

const core::Error errStagingClosed = core::Error::New("the program is ending");

void cleanUpStagingLocked() {
  if (staging.closed) return;
  staging.closed = true;
  for (const std::string& p : staging.partial) unlink(p.c_str());
  staging.partial.clear();
  if (!staging.tempDir.empty()) removeAllAt(AT_FDCWD, staging.tempDir.c_str());
}

const core::Error errNoMember = core::Error::New("file does not exist");

// A pak's members by name. A zip pak is opened once and its names indexed
// once (the first member of each name folded to lower case, in directory
// order), so many names cost one pass over the directory, not one each.
class MemberReader {
 public:
  explicit MemberReader(const PakMount& m) : m_(m) {
    if (m.IsDir) return;
    auto z = openZip(m.HostPath);
    if (!z.ok()) {
      openErr_ = z.error();
      return;
    }
    zip_ = std::move(z.value());
    zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
    for (zip_int64_t i = 0; i < n; i++) {
      const char* got = zip_get_name(zip_.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      if (got != nullptr) index_.try_emplace(lower(got), i);
    }
  }

  template <class Sink>
  core::Error read(const std::string& member, const Bound& bound, Sink sink) const {
    if (m_.IsDir) return readDirMember(m_.HostPath, member, bound, sink);
    if (!zip_) return openErr_;
    auto it = index_.find(lower(member));
    if (it == index_.end()) return errNoMember;
    return readZipMember(zip_.get(), it->second, bound, sink);
  }

 private:
  const PakMount& m_;
  ZipArchive zip_;
  core::Error openErr_;
  std::unordered_map<std::string, int64_t> index_;
};

// Copies member to name in the directory dir (dirPath names it) through a
// temporary file beside it, within bound; copied gets the bytes written.
core::Error stageMember(const MemberReader& reader, const std::string& member, int dir, const std::string& dirPath,
                        const std::string& name, const Bound& bound, uint64_t& copied) {
  const std::string tmpName = core::Format(".%s.tmp-%s", name, randomSuffix());
  const std::string tmp = (dirPath == "/" ? "" : dirPath) + "/" + tmpName;
  const std::string dest = (dirPath == "/" ? "" : dirPath) + "/" + name;
  PcFd out;
  {
    std::lock_guard<std::mutex> l(stagingMu);
    if (staging.closed) return errStagingClosed;
    out = PcFd(openat(dir, tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (out.get() < 0) return sysError("open", tmp, errno);
    staging.partial.insert(tmp);
  }
  copied = 0;
  auto write_ = [&](const uint8_t* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(out.get(), p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return sysError("write", tmp, errno);
      p += w;
      n -= static_cast<size_t>(w);
      copied += static_cast<uint64_t>(w);
    }
    return core::Error();
  };
  core::Error err = reader.read(member, bound, write_);
  if (!err && close(out.release()) != 0) err = sysError("close", tmp, errno);
  std::lock_guard<std::mutex> l(stagingMu);
  // Cleaned up meanwhile: the file is gone and must not come back.
  if (staging.closed) return errStagingClosed;
  staging.partial.erase(tmp);
  // Never over what is there: a name that appeared meanwhile, or a planted link, stays untouched.
  if (!err && renameat2(dir, tmpName.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (!err && errno != EINVAL) err = core::Errorf("rename %s %s: %s", tmp, dest, ErrnoReason(errno));
  // A file system without the no-replace rename: a hard link refuses an existing name too.
  if (!err && linkat(dir, tmpName.c_str(), dir, name.c_str(), 0) != 0)
    err = core::Errorf("link %s %s: %s", tmp, dest, ErrnoReason(errno));
  unlinkat(dir, tmpName.c_str(), 0);
  return err;
}

}  // namespace

std::pair<core::Bytes, bool> PakMount::readMemberBytes(const std::string& member) const {
  if (IsDir) {
    return wholeMember([&](const Bound& bound, auto sink) { return readDirMember(HostPath, member, bound, sink); });
  }
  auto z = openZip(HostPath);
  if (!z.ok()) return {{}, false};
  return wholeZipMember(z->get(), member);
}

core::Error PakMount::extractMemberTo(const std::string& member, const std::string& dest) const {
  size_t slash = dest.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : dest.substr(0, slash));
  PcFd d(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return sysError("open", dir, errno);
  uint64_t copied = 0;
  return stageMember(MemberReader(*this), member, d.get(), dir, lastElement(dest), Bound{kPakMaxRwCopy}, copied);
}

PcFd PakMount::openRwDir() const {
  if (!RwFd) {
    errno = EBADF;
    return PcFd();
  }
  return PcFd(fcntl(RwFd->get(), F_DUPFD_CLOEXEC, 0));
}

core::Error PakMount::ensureRwDir(const std::string& stateDir) {
  if (!RwDir.empty()) return {};
  if (!stateDir.empty()) {
    std::string name = BaseName;
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".pak") == 0) name.resize(name.size() - 4);
    std::string sub = cleanPath(stateDir + "/" + name);
    // Made and held as checked: another user's link or directory there, or a way to it that another
    // user could change, would send the board's writes where they choose.
    auto fd = core::MakeOwnedDirectory(sub, 0755);
    if (!fd.ok()) return core::Errorf("create pak-state dir %q: %w", sub, fd.error());
    RwFd = std::make_shared<PcFd>(*fd);
    RwDir = sub;
    TempRw = false;
    return {};
  }
  const char* t = getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/cordel-pak-rw-XXXXXX";
  std::lock_guard<std::mutex> l(stagingMu);
  if (staging.closed) return core::Errorf("create temp pak-rw dir: %w", errStagingClosed);
  if (mkdtemp(tmpl.data()) == nullptr)
    return core::Errorf("create temp pak-rw dir: %w", sysError("mkdir", tmpl, errno));
  // Made as ours; it stays so only where no other user can change the way to it.
  auto fd = core::OpenOwnedPath(tmpl);
  if (!fd.ok()) {
    rmdir(tmpl.c_str());
    return core::Errorf("create temp pak-rw dir: %w", fd.error());
  }
  RwFd = std::make_shared<PcFd>(*fd);
  staging.tempDir = tmpl;
  RwDir = tmpl;
  TempRw = true;
  return {};
}

core::Error PakMount::stageRwFiles(const std::string& stateDir) {
  if (auto err = ensureRwDir(stateDir)) return err;
  // What the pak writes as a whole is bounded, counting copies that failed
  // part way: a small archive can list one big member under many names.
  const uint64_t limit = TestPakStagingBound(kPakMaxStaged);
  uint64_t left = limit;
  const MemberReader reader(*this);
  for (const std::string& name : Manifest.RwFiles) {
    std::vector<std::string> comps = rootedComponents(name);
    if (comps.empty()) continue;
    const std::string& copy = comps.back();
    std::string dest = RwDir + "/" + copy;
    struct stat st;
    // Anything there, even a dangling link, is kept and never followed.
    if (fstatat(RwFd->get(), copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      Logf("pak: reusing writable copy %s", core::Outside(dest));
      continue;
    }
    uint64_t copied = 0;
    core::Error err = stageMember(reader, name, RwFd->get(), RwDir, copy, Bound{kPakMaxRwCopy, left}, copied);
    left -= copied;  // never more than was left
    if (err.Is(errPastPakBound)) {
      Logf("pak: staging %s would pass the %d-byte bound for one pak; skipping", core::Outside(name), limit);
      continue;
    }
    if (err) {
      Logf("pak: skipping rw member %q: %v", name, core::AsOutside(err));
      continue;
    }
    Logf("pak: staged writable copy /pak/rw/%s -> %s", core::Outside(copy), core::Outside(dest));
  }
  return {};
}

core::Result<std::shared_ptr<PakMount>> MountPak(const std::string& pakPath, const std::string& stateDir) {
  std::string abs = pakPath;
  if (abs.empty() || abs[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return core::Errorf("getwd: %s", ErrnoReason(errno));
    abs = std::string(cwd) + "/" + abs;
    free(cwd);
  }
  abs = cleanPath(abs);
  struct stat st;
  if (stat(abs.c_str(), &st) != 0) return core::Errorf("pak %q: %w", pakPath, sysError("stat", abs, errno));
  {
    // A mount of its own: what an earlier one registered is no longer this one's to remove.
    std::lock_guard<std::mutex> l(stagingMu);
    staging = Staging{};
    staging.closed = stagingEnded;
  }
  auto m = std::make_shared<PakMount>();
  m->HostPath = abs;
  m->IsDir = S_ISDIR(st.st_mode);
  m->BaseName = lastElement(abs);
  m->VfsPath = "/pak/" + m->BaseName;
  // The name also names the writable-copy directory beneath pak-state: it must stay beneath it.
  std::string stem = m->BaseName;
  if (stem.size() >= 4 && stem.compare(stem.size() - 4, 4, ".pak") == 0) stem.resize(stem.size() - 4);
  if (m->BaseName.find('/') != std::string::npos || stem.empty() || stem == "." || stem == "..")
    return core::Errorf("pak %q: bad pak name", pakPath);
  std::pair<core::Bytes, bool> manifest;
  if (m->IsDir) {
    manifest = m->readMemberBytes("manifest.txt");
  } else {
    // A FIFO or a device is no archive, whatever libzip would make of it.
    if (!S_ISREG(st.st_mode)) {
      return core::Errorf("pak %q is not a valid zip archive: %w", pakPath, core::ErrNotRegularFile());
    }
    auto z = openZip(abs);
    if (!z.ok()) return core::Errorf("pak %q is not a valid zip archive: %w", pakPath, z.error());
    manifest = wholeZipMember(z->get(), "manifest.txt");
  }
  if (manifest.second) {
    std::istringstream in(std::string(manifest.first.begin(), manifest.first.end()));
    m->Manifest = parseManifestReader(in);
  }
  if (!m->Manifest.RwFiles.empty()) {
    if (auto err = m->stageRwFiles(stateDir)) return err;
  }
  activePak = m;
  return m;
}

void ApplyPakManifestDefaults(const PakManifest& manifest, const std::set<std::string>& explicitNames) {
  auto given = [&](const char* name) { return explicitNames.count(name) > 0; };
  if (manifest.HasPassCtrlC && !given("pass_ctrl_c")) PASS_CTRL_C = manifest.PassCtrlC;
  if (manifest.HasOs9Level && !given("level")) {
    // Out of range stays out of range, so start-up still refuses it.
    LEVEL = static_cast<int32_t>(std::clamp<int64_t>(manifest.Os9Level, INT32_MIN, INT32_MAX));
  }
  if (manifest.HasCoco3 && !given("coco3")) COCO3 = manifest.Coco3Display;
  if (!manifest.Terminal.empty() && !given("cooked") && !given("readline")) {
    if (manifest.Terminal == "cooked") COOKED = true;
    if (manifest.Terminal == "readline") READLINE = true;
  }
}

void CleanupPak() {
  std::lock_guard<std::mutex> l(stagingMu);
  cleanUpStagingLocked();
}

void EndPakStaging() {
  std::lock_guard<std::mutex> l(stagingMu);
  stagingEnded = true;
  cleanUpStagingLocked();
}
