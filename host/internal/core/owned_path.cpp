#include "core/owned_path.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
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

// The account databases as they stood when the answers below were asked.
struct Stamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  timespec mtime{}, ctime{};
  bool operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};

Stamp stampOf(const char* path) {
  Stamp s;
  struct stat st;
  if (stat(path, &st) == 0) s = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
  return s;
}

// A group may write when every member is the user (a user-private group
// under umask 002): each account whose primary group it is has the user's
// uid, each name on its list is one of the user's names, and someone is in
// it (an empty group is a setgid program's, not a user's).
bool askGroup(gid_t gid, uid_t me) {
  std::vector<char> buf(1 << 16);
  struct group gr;
  struct group* g = nullptr;
  while (getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) == ERANGE && buf.size() < (1u << 24)) {
    buf.resize(buf.size() * 2);
  }
  if (g == nullptr) return false;
  int members = 0;
  bool others = false;
  std::vector<std::string> mine;
  setpwent();
  while (struct passwd* pw = getpwent()) {
    if (pw->pw_uid == me) mine.emplace_back(pw->pw_name);
    if (pw->pw_gid != gid) continue;
    ++members;
    if (pw->pw_uid != me) others = true;
  }
  endpwent();
  if (others) return false;
  for (char** m = g->gr_mem; m != nullptr && *m != nullptr; ++m) {
    if (std::find(mine.begin(), mine.end(), *m) == mine.end()) return false;
    ++members;
  }
  return members > 0;
}

// askGroup's answers, kept while /etc/passwd and /etc/group are unchanged:
// every request of /pc checks its root, and a member added while cordel
// runs counts from the next check on.
bool groupIsTheUsersAlone(gid_t gid, uid_t me) {
  static std::mutex mu;
  static std::map<std::pair<gid_t, uid_t>, bool> known;
  static Stamp seen[2];
  const Stamp now[2] = {stampOf("/etc/passwd"), stampOf("/etc/group")};
  std::lock_guard<std::mutex> lock(mu);
  if (!(now[0] == seen[0] && now[1] == seen[1])) {
    known.clear();
    seen[0] = now[0];
    seen[1] = now[1];
  }
  auto [at, fresh] = known.try_emplace({gid, me}, false);
  if (fresh) at->second = askGroup(gid, me);
  return at->second;
}

std::string owningGroupProblem(const struct stat& st, uid_t me) {
  return groupIsTheUsersAlone(st.st_gid, me) ? "" : "is writable by its group";
}

std::string unreadableAcl(const std::string& reason) {
  return "has an access ACL that cannot be read (" + reason + ")";
}

bool grantsWrite(acl_entry_t e) {
  acl_permset_t perms;
  return acl_get_permset(e, &perms) == 0 && acl_get_perm(perms, ACL_WRITE) == 1;
}

// Who the access ACL read through fd lets write, as the kernel reads it: the
// owner (checked before) and others (the mode's own bits) aside, the owning
// group and each named user and group, as the mask limits them. Without an
// ACL of its own a place reads as the three entries of its mode.
std::string aclProblem(int fd, const struct stat& st, uid_t me) {
  // Most places have none, and some file systems know none: then the group
  // bits are the owning group's.
  if (fgetxattr(fd, "system.posix_acl_access", nullptr, 0) < 0) {
    if (errno != ENODATA && errno != ENOTSUP) return unreadableAcl(ErrnoText(errno));
    return owningGroupProblem(st, me);
  }
  acl_t acl = acl_get_fd(fd);
  if (acl == nullptr) return unreadableAcl(ErrnoText(errno));
  std::unique_ptr<void, int (*)(void*)> held(acl, acl_free);
  acl_entry_t e;
  acl_tag_t tag;
  int got;
  for (got = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); got == 1; got = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    if (acl_get_tag_type(e, &tag) == 0 && tag == ACL_MASK && !grantsWrite(e)) return "";
  }
  if (got < 0) return unreadableAcl(ErrnoText(errno));
  for (got = acl_get_entry(acl, ACL_FIRST_ENTRY, &e); got == 1; got = acl_get_entry(acl, ACL_NEXT_ENTRY, &e)) {
    if (acl_get_tag_type(e, &tag) != 0) return unreadableAcl(ErrnoText(errno));
    if ((tag != ACL_USER && tag != ACL_GROUP && tag != ACL_GROUP_OBJ) || !grantsWrite(e)) continue;
    if (tag == ACL_GROUP_OBJ) {
      if (auto r = owningGroupProblem(st, me); !r.empty()) return r;
      continue;
    }
    void* q = acl_get_qualifier(e);
    if (q == nullptr) return unreadableAcl(ErrnoText(errno));
    const bool fine = tag == ACL_USER ? (*static_cast<uid_t*>(q) == me || *static_cast<uid_t*>(q) == 0)
                                      : groupIsTheUsersAlone(*static_cast<gid_t*>(q), me);
    acl_free(q);
    if (!fine) return "is writable through its ACL";
  }
  if (got < 0) return unreadableAcl(ErrnoText(errno));
  return "";
}

// A place the walk holds opened for real with flags: a directory through
// its O_PATH descriptor self, anything else by its name beneath the
// directory parent above it, and only when it is the very inode checked
// (else -1 with changed set). -1 with errno when it does not open.
int openHeld(int self, int parent, const char* name, const struct stat& checked, int flags, bool& changed) {
  flags |= O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  if (S_ISDIR(checked.st_mode)) return openat(self, ".", flags & ~O_NOFOLLOW);  // self is that very directory
  Fd fd(openat(parent, name, flags));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) return -1;
  changed = st.st_dev != checked.st_dev || st.st_ino != checked.st_ino;
  return changed ? -1 : fd.release();
}

// A place to judge: a real descriptor of it, or else its O_PATH descriptor
// and the directory holding it with its name there, as the walk holds it.
struct Place {
  int real = -1;
  int self = -1;
  int parent = -1;
  const char* name = nullptr;
};

// aclProblem of exactly the place src holds. Only a directory or a regular
// file is opened for it: a device may act on open.
std::string groupWriteProblem(const struct stat& st, uid_t me, const Place& src) {
  int self = src.self;
  if (src.real >= 0) {
    const int fl = fcntl(src.real, F_GETFL);
    if (fl < 0 || !(fl & O_PATH) || !S_ISDIR(st.st_mode)) return aclProblem(src.real, st, me);
    self = src.real;
  }
  if (!(S_ISDIR(st.st_mode) && self >= 0) && !(S_ISREG(st.st_mode) && src.parent >= 0)) {
    return unreadableAcl("not a directory or regular file");
  }
  bool changed = false;
  Fd fd(openHeld(self, src.parent, src.name, st, O_RDONLY | O_NONBLOCK, changed));
  if (changed) return unreadableAcl("it changed while it was checked");
  if (fd.get() < 0) return unreadableAcl(ErrnoText(errno));
  return aclProblem(fd.get(), st, me);
}

// Empty when st may be trusted: as a place on the way, or as the end, which
// a sticky directory's mode does not excuse (others may still add to it).
// Without src the group bits are the group's, as if there were no ACL.
std::string why(const struct stat& st, uid_t me, bool end, const Place* src) {
  const bool link = S_ISLNK(st.st_mode);
  if (st.st_uid != me && st.st_uid != 0) return link ? "is a link owned by another user" : "is owned by another user";
  if (link) return "";  // a link's own mode and ACL mean nothing
  if (!end && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) return "";
  if (st.st_mode & S_IWOTH) return "is writable by others";
  if (!(st.st_mode & S_IWGRP)) return "";  // with an ACL these bits are its mask: no entry but the owner's writes
  if (src != nullptr) return groupWriteProblem(st, me, *src);
  return owningGroupProblem(st, me);
}

struct Walk {
  std::string path;    // as given, for messages
  std::string target;  // absolute, without empty and "." components
  mode_t make = 0;     // when not 0, a missing directory is made with this mode
  int openFlags = -1;  // when not -1, the end is opened for real with these flags
  std::string* reached = nullptr;  // when given, where the walk ends

  Error refuse(const std::string& place, const std::string& reason) const {
    if (place == target) return Errorf("%s %s", path, reason);
    return Errorf("%s: %s %s", path, place, reason);
  }
  Error fail(int err) const {
    if (err == ENOENT) return Errorf("%s: %w", path, ErrPathMissing());
    return Errorf("%s: %s", path, ErrnoText(err));
  }

  // The end of the walk opened with open's flags, beneath the directory above it.
  Result<int> reopen(const Place& end, const struct stat& checked) const {
    bool changed = false;
    int fd = openHeld(end.self, end.parent, end.name, checked, openFlags, changed);
    if (changed) return Errorf("%s: changed while it was checked", path);
    if (fd < 0) return fail(errno);
    return fd;
  }

  Result<int> run() const {
    if (path.empty()) return fail(ENOENT);  // names nothing, never the working directory
    const uid_t me = geteuid();
    std::vector<std::pair<Fd, std::string>> dirs;  // the directories walked, "/" first
    Fd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0) return fail(errno);
    struct stat st;
    if (fstat(root.get(), &st) != 0) return fail(errno);
    const Place top{-1, root.get()};
    if (auto r = why(st, me, false, &top); !r.empty()) return refuse("/", r);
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
      // The end is judged as the end below, its ACL read once.
      const bool end = todo.empty() && !S_ISLNK(st.st_mode);
      const Place place{-1, fd.get(), at, c.c_str()};
      if (auto r = end ? "" : why(st, me, false, &place); !r.empty()) return refuse(here, r);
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
    const std::string& last = dirs.back().second;
    const std::string name = last.substr(last.rfind('/') + 1);
    const Place end{-1, dirs.back().first.get(), dirs.size() > 1 ? dirs[dirs.size() - 2].first.get() : -1,
                    name.c_str()};
    if (auto r = why(st, me, true, &end); !r.empty()) return refuse(last, r);
    if (make != 0 && !S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (reached != nullptr) *reached = last;
    if (openFlags != -1) return reopen(end, st);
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

Result<int> OpenOwnedPath(const std::string& path, std::string& reached) {
  Walk w = walkOf(path);
  w.reached = &reached;
  return w.run();
}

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


std::string OwnedStatProblem(int fd, const struct stat& st) {
  const Place src{fd};
  return why(st, geteuid(), true, &src);
}

std::string OwnedPathProblem(const std::string& path) {
  auto fd = OpenOwnedPath(path);
  if (fd.ok()) {
    close(*fd);
    return "";
  }
  return fd.error().Message();
}

}  // namespace core
