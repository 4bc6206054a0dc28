#include "core/owned_path.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;
// A group that the tests' own group database gives several members; the
// real one may not have it, which is refused all the same.
constexpr gid_t kShared = 4240;

class OwnedPath;

// A place made afresh for one case, and what is wanted of it.
struct Case {
  const char* name;
  std::function<std::string(OwnedPath&)> make;  // the path to check
  std::string want;                             // "" holds; else the message, with @ for the base
};

class OwnedPath : public ::testing::Test {
 public:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "owned-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base = t;
  }
  void TearDown() override { fs::remove_all(base); }
  std::string dir(const std::string& name, mode_t mode, uid_t owner = geteuid(), gid_t group = kShared) {
    std::string p = base + "/" + name;
    fs::create_directories(p);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(p.c_str(), owner, owner == geteuid() ? group : owner), 0);
    }
    return p;
  }
  std::string link(const std::string& name, const std::string& to, uid_t owner = geteuid()) {
    std::string p = base + "/" + name;
    EXPECT_EQ(symlink(to.c_str(), p.c_str()), 0);
    if (owner != geteuid()) {
      EXPECT_EQ(lchown(p.c_str(), owner, owner), 0);
    }
    return p;
  }
  // Runs check(path, want) for each case in a base of its own, @ in want standing for the base.
  template <class Check>
  void eachCase(const std::vector<Case>& cases, Check check) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      TearDown();
      SetUp();
      std::string path = c.make(*this);
      std::string want = c.want;
      for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, base);
      check(path, want);
    }
  }
  std::string base;
};

TEST_F(OwnedPath, TheRuleForEachPlaceOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::vector<Case> cases = {
      {"own private directory", [](OwnedPath& t) { return t.dir("a", 0700); }, ""},
      {"own directory others may read", [](OwnedPath& t) { return t.dir("a", 0755); }, ""},
      {"writable by a group of several", [](OwnedPath& t) { return t.dir("a", 0775, geteuid(), kShared); },
       "@/a is writable by its group"},
      {"world-writable", [](OwnedPath& t) { return t.dir("a", 0777); }, "@/a is writable by others"},
      {"another user's", [](OwnedPath& t) { return t.dir("a", 0700, kOther); }, "@/a is owned by another user"},
      {"own entry in a sticky shared directory",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700);
       },
       ""},
      {"a sticky shared directory itself", [](OwnedPath& t) { return t.dir("tmp", 01777); },
       "@/tmp is writable by others"},
      {"back to a sticky shared directory by '..'",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700) + "/..";
       },
       "@/tmp/a/..: @/tmp is writable by others"},
      {"own link to a sticky shared directory",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.link("l", "tmp");
       },
       "@/l: @/tmp is writable by others"},
      {"another user's entry in a sticky shared directory",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700, kOther);
       },
       "@/tmp/a is owned by another user"},
      {"own directory below a group-writable one",
       [](OwnedPath& t) {
         t.dir("up", 0770, geteuid(), kShared);
         return t.dir("up/a", 0700);
       },
       "@/up/a: @/up is writable by its group"},
      {"own directory below another user's",
       [](OwnedPath& t) {
         t.dir("up", 0755, kOther);
         return t.dir("up/a", 0700);
       },
       "@/up/a: @/up is owned by another user"},
      {"own link to own directory",
       [](OwnedPath& t) {
         t.dir("a", 0700);
         return t.link("l", "a");
       },
       ""},
      {"another user's link to own directory",
       [](OwnedPath& t) {
         t.dir("a", 0700);
         return t.link("l", t.base + "/a", kOther);
       },
       "@/l is a link owned by another user"},
      {"own link into another user's directory",
       [](OwnedPath& t) {
         t.dir("theirs", 0755, kOther);
         t.dir("theirs/a", 0700);
         return t.link("l", t.base + "/theirs/a");
       },
       "@/l: @/theirs is owned by another user"},
      {"another user's link on the way, not at the end",
       [](OwnedPath& t) {
         t.dir("a/b", 0700);
         t.link("l", "a", kOther);
         return t.base + "/l/b";
       },
       "@/l/b: @/l is a link owned by another user"},
      {"'..' after a link climbs from its target",
       [](OwnedPath& t) {
         t.dir("up", 0777);
         t.dir("up/deep", 0700);
         t.dir("ok", 0700);
         t.link("ok/l", t.base + "/up/deep");
         return t.base + "/ok/l/..";
       },
       "@/ok/l/..: @/up is writable by others"},
      {"a missing end below own directories", [](OwnedPath& t) { return t.dir("a", 0700) + "/new/newer"; },
       "@/a/new/newer: No such file or directory"},
      {"a missing end below a world-writable directory",
       [](OwnedPath& t) { return t.dir("a", 0777) + "/new"; },
       "@/a/new: @/a is writable by others"},
  };
  eachCase(cases, [](const std::string& path, const std::string& want) { EXPECT_EQ(OwnedPathProblem(path), want); });
}

TEST_F(OwnedPath, OpensExactlyWhatItChecked) {
  std::string d = dir("a", 0700);
  std::string l = link("l", "a");
  auto fd = OpenOwnedPath(l);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  struct stat got, want;
  ASSERT_EQ(fstat(*fd, &got), 0);
  ASSERT_EQ(stat(d.c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  close(*fd);

  auto missing = OpenOwnedPath(d + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(ErrPathMissing()));
  EXPECT_EQ(missing.error().Message(), d + "/none: No such file or directory");
}

TEST_F(OwnedPath, MakesWhatIsMissingBeneathWhatItChecked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const std::vector<Case> cases = {
      {"missing with its parents", [](OwnedPath& t) { return t.dir("a", 0700) + "/b/c"; }, ""},
      {"already there", [](OwnedPath& t) { return t.dir("a", 0700); }, ""},
      {"own entry in a sticky shared directory", [](OwnedPath& t) { return t.dir("tmp", 01777) + "/mine"; }, ""},
      {"another user's link where it would be made",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         t.dir("victim", 0700);
         t.link("tmp/mine", t.base + "/victim", kOther);
         return t.base + "/tmp/mine/sub";
       },
       "@/tmp/mine/sub: @/tmp/mine is a link owned by another user"},
      {"below a world-writable directory", [](OwnedPath& t) { return t.dir("a", 0777) + "/b"; },
       "@/a/b: @/a is writable by others"},
      {"a file at the end",
       [](OwnedPath& t) {
         std::string f = t.dir("a", 0700) + "/f";
         EXPECT_EQ(close(creat(f.c_str(), 0600)), 0);
         return f;
       },
       "@/a/f: " + ErrnoText(ENOTDIR)},
  };
  eachCase(cases, [this](const std::string& path, const std::string& want) {
    auto fd = MakeOwnedDirectory(path, 0750);
    if (!want.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Message(), want);
      EXPECT_FALSE(fs::exists(base + "/victim/sub"));
      EXPECT_FALSE(fs::exists(base + "/a/b"));
      return;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    struct stat got, made;
    ASSERT_EQ(fstat(*fd, &got), 0);
    close(*fd);
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(got.st_mode));
    EXPECT_EQ(got.st_ino, made.st_ino);
  });
  // What it makes takes the mode asked for, less the umask, never more.
  ASSERT_TRUE(MakeOwnedDirectory(base + "/m/n", 0750).ok());
  for (const char* d : {"/m", "/m/n"}) {
    struct stat st;
    ASSERT_EQ(stat((base + d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u) << d;
  }
}

// Runs body in a child of its own mount namespace whose /etc/passwd and
// /etc/group hold the lines given; what body returns comes back as the result.
std::string withAccounts(const std::string& base, const std::string& passwd, const std::string& group,
                         const std::function<std::string()>& body) {
  const std::string pw = base + "/passwd", gr = base + "/group";
  std::ofstream(pw) << passwd;
  std::ofstream(gr) << group;
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t child = fork();
  if (child == 0) {
    close(p[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(pw.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(gr.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      out = "no mount namespace: " + ErrnoText(errno);
    } else {
      out = body();
    }
    (void)!write(p[1], out.data(), out.size());
    _exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got;
}

TEST_F(OwnedPath, WritableByAGroupThatIsTheUsersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and give files to another group";
  // root is the user here: its primary group is the one named in its passwd line.
  const std::string rootAlone = "root:x:0:4242::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n";
  const std::string rootIn0 = "root:x:0:0::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n";
  struct Row {
    const char* name;
    std::string passwd, group;
    gid_t gid;
    bool holds;
  } rows[] = {
      {"the user's private group", rootAlone, "solo:x:4242:\n", 4242, true},
      {"its member list names the owner alone", rootIn0, "solo:x:4242:root\n", 4242, true},
      {"primary group and member list both the owner", rootAlone, "solo:x:4242:root\n", 4242, true},
      {"a second name in the member list", rootAlone, "solo:x:4242:root,nobody\n", 4242, false},
      {"another user's name in the member list", rootIn0, "solo:x:4242:nobody\n", 4242, false},
      {"another user's primary group too", rootAlone + "eve:x:1001:4242::/:/bin/false\n", "solo:x:4242:\n", 4242,
       false},
      {"a group with no member at all", rootIn0, "solo:x:4242:\n", 4242, false},
      {"a group no entry names", rootAlone, "other:x:4243:\n", 4242, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    std::string up = dir("up", 0775, geteuid(), r.gid);
    std::string end = dir("up/end", 0770, geteuid(), r.gid);
    std::string file = end + "/f";
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0664)), 0);
    ASSERT_EQ(chown(file.c_str(), 0, r.gid), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    std::string got = withAccounts(base, r.passwd, r.group, [&] {
      return OwnedPathProblem(end) + "|" + OwnedPathProblem(file) + "|" +
             (MakeOwnedDirectory(end + "/made", 0775).ok() ? "made" : "refused");
    });
    if (r.holds) {
      EXPECT_EQ(got, "||made");
    } else {
      EXPECT_EQ(got, end + ": " + up + " is writable by its group|" + file + ": " + up +
                         " is writable by its group|refused");
    }
  }
}

TEST_F(OwnedPath, AnEmptyPathNamesNothing) {
  std::string was = fs::current_path();
  fs::current_path(dir("cwd", 0700));
  auto fd = OpenOwnedPath("");
  ASSERT_FALSE(fd.ok());
  EXPECT_TRUE(fd.error().Is(ErrPathMissing()));
  auto made = MakeOwnedDirectory("", 0700);
  EXPECT_FALSE(made.ok());
  EXPECT_TRUE(fs::is_empty(base + "/cwd"));
  fs::current_path(was);
}

TEST_F(OwnedPath, RelativePathsAreCheckedFromTheWorkingDirectoryUp) {
  std::string d = dir("a", 0777);
  std::string was = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(OwnedPathProblem("a"), "a is writable by others");
  EXPECT_EQ(OwnedPathProblem("./a/x"), "./a/x: " + d + " is writable by others");
  fs::current_path(was);
}

TEST_F(OwnedPath, ALinkLoopIsAnErrorNotAHang) {
  link("x", "y");
  link("y", "x");
  EXPECT_EQ(OwnedPathProblem(base + "/x"), base + "/x: " + ErrnoText(ELOOP));
}

}  // namespace
}  // namespace core
