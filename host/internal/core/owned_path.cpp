#include "core/owned_path.h"

#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "core/fd.h"
#include "core/format.h"

namespace core {

namespace {

constexpr int kMaxLinks = 40;  // as the kernel's ELOOP limit


std::deque<std::string> components(const std::string& path) {
  std::deque<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.emplace_back(path, i, j - i);
    i = j + 1;
  }
  return out;
}

std::string join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The group rule ssh applies to ~/.ssh on Debian-family systems: a group may
// write when the user alone has it as primary group and its member list names
// at most the owner, and someone is in it (an empty group is a setgid
// program's, not a user's). Asked of the password and group databases once
// per group and owner for the run: every request of /pc checks its root.
bool groupIsTheUsersAlone(gid_t gid, uid_t owner, uid_t me) {
  static std::mutex mu;
  static std::map<std::tuple<gid_t, uid_t, uid_t>, bool> known;
  std::lock_guard<std::mutex> lock(mu);
  auto [at, fresh] = known.try_emplace({gid, owner, me}, false);
  if (!fresh) return at->second;

  std::vector<char> buf(1 << 16);
  struct group gr;
  struct group* g = nullptr;
  while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (g == nullptr) return false;
  int members = 0;
  bool others = false;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    if (pw->pw_gid != gid) continue;
    ++members;
    if (pw->pw_uid != me) others = true;
  }
  endpwent();
  if (others) return false;
  if (g->gr_mem != nullptr && g->gr_mem[0] != nullptr) {
    std::vector<char> pbuf(1 << 14);
    struct passwd pwd;
    struct passwd* o = nullptr;
    if (getpwuid_r(owner, &pwd, pbuf.data(), pbuf.size(), &o) != 0 || o == nullptr) return false;
    if (std::strcmp(g->gr_mem[0], o->pw_name) != 0 || g->gr_mem[1] != nullptr) return false;
    ++members;
  }
  return at->second = members > 0;
}

// Empty when st may be trusted: as a place on the way, or as the end, which
// a sticky directory's mode does not excuse (others may still add to it).
std::string why(const struct stat& st, uid_t me, bool end) {
  const bool link = S_ISLNK(st.st_mode);
  if (st.st_uid != me && st.st_uid != 0) return link ? "is a link owned by another user" : "is owned by another user";
  if (link) return "";  // a link's own mode means nothing
  if (!end && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "is writable by others";
  if ((st.st_mode & S_IWGRP) && !groupIsTheUsersAlone(st.st_gid, st.st_uid, me)) return "is writable by its group";
  return "";
}

struct Walk {
  std::string path;    // as given, for messages
  std::string target;  // absolute, without empty and "." components
  mode_t make = 0;     // when not 0, a missing directory is made with this mode
  int openFlags = -1;  // when not -1, the end is opened for real with these flags

  Error refuse(const std::string& place, const std::string& reason) const {
    if (place == target) return Errorf("%s %s", path, reason);
    return Errorf("%s: %s %s", path, place, reason);
  }
  Error fail(int err) const {
    if (err == ENOENT) return Errorf("%s: %w", path, ErrPathMissing());
    return Errorf("%s: %s", path, ErrnoText(err));
  }

  // The end of the walk opened with open's flags: a directory through
  // itself, anything else by its name beneath the directory above it, and
  // taken only when it is the object the walk checked.
  Result<int> reopen(const std::vector<std::pair<Fd, std::string>>& dirs, const struct stat& checked) const {
    const int flags = openFlags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int got;
    if (S_ISDIR(checked.st_mode)) {
      got = openat(dirs.back().first.get(), ".", flags & ~O_NOFOLLOW);
    } else {
      const std::string& here = dirs.back().second;
      const std::string name = here.substr(here.rfind('/') + 1);
      got = openat(dirs[dirs.size() - 2].first.get(), name.c_str(), flags);
    }
    Fd fd(got);
    if (fd.get() < 0) return fail(errno);
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return fail(errno);
    if (st.st_dev != checked.st_dev || st.st_ino != checked.st_ino) return Errorf("%s: changed while it was checked", path);
    return fd.release();
  }

  Result<int> run() const {
    if (path.empty()) return fail(ENOENT);  // names nothing, never the working directory
    const uid_t me = geteuid();
    std::vector<std::pair<Fd, std::string>> dirs;  // the directories walked, "/" first
    Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(errno);
    struct stat st;
    if (fstat(root.get(), &st) != 0) return fail(errno);
    if (auto r = why(st, me, false); !r.empty()) return refuse("/", r);
    dirs.emplace_back(std::move(root), "/");

    std::deque<std::string> todo = components(target);
    int links = 0;
    while (!todo.empty()) {
      std::string c = std::move(todo.front());
      todo.pop_front();
      if (c == ".") continue;
      if (c == "..") {
        if (dirs.size() > 1) dirs.pop_back();
        continue;
      }
      const std::string here = join(dirs.back().second, c);
      const int at = dirs.back().first.get();
      int got = openat(at, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      if (got < 0 && errno == ENOENT && make != 0) {
        // Made beneath the directory just checked; what stands there then is checked like the rest.
        if (mkdirat(at, c.c_str(), make) != 0 && errno != EEXIST) return fail(errno);
        got = openat(at, c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
      }
      Fd fd(got);
      if (fd.get() < 0) return fail(errno);
      if (fstat(fd.get(), &st) != 0) return fail(errno);
      if (auto r = why(st, me, false); !r.empty()) return refuse(here, r);
      if (S_ISLNK(st.st_mode)) {
        if (++links > kMaxLinks) return fail(ELOOP);
        std::string to(PATH_MAX, '\0');
        ssize_t n = readlinkat(fd.get(), "", to.data(), to.size());
        if (n < 0) return fail(errno);
        to.resize(static_cast<size_t>(n));
        auto more = components(to);
        todo.insert(todo.begin(), more.begin(), more.end());
        if (!to.empty() && to[0] == '/') {
          while (dirs.size() > 1) dirs.pop_back();
        }
        continue;
      }
      if (!todo.empty() && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
      dirs.emplace_back(std::move(fd), here);
    }
    // The end again as the end: reached by "..", or a sticky directory passed on the way.
    if (fstat(dirs.back().first.get(), &st) != 0) return fail(errno);
    if (auto r = why(st, me, true); !r.empty()) return refuse(dirs.back().second, r);
    if (make != 0 && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (openFlags != -1) return reopen(dirs, st);
    return dirs.back().first.release();
  }
};

Walk walkOf(const std::string& path) {
  Walk w{path, path};
  if (path.empty() || path[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    w.target = std::string(cwd ? cwd : "") + "/" + path;
    free(cwd);
  }
  std::string norm;
  for (const auto& c : components(w.target)) {
    if (c != ".") norm = join(norm.empty() ? "/" : norm, c);
  }
  w.target = norm.empty() ? "/" : norm;
  return w;
}

}  // namespace

const Error& ErrPathMissing() {
  static const Error e = Error::New(ErrnoText(ENOENT));
  return e;
}

Result<int> OpenOwnedPath(const std::string& path) { return walkOf(path).run(); }

Result<int> OpenOwnedFile(const std::string& path, int flags) {
  Walk w = walkOf(path);
  w.openFlags = flags;
  return w.run();
}

Result<int> MakeOwnedDirectory(const std::string& path, mode_t mode) {
  Walk w = walkOf(path);
  w.make = mode;
  return w.run();
}

std::string OwnedStatProblem(const struct stat& st) { return why(st, geteuid(), true); }

std::string OwnedPathProblem(const std::string& path) {
  auto fd = OpenOwnedPath(path);
  if (fd.ok()) {
    close(*fd);
    return "";
  }
  return fd.error().Message();
}

}  // namespace core
