/*
 * Tests the ownership walk on real files: each case builds directories, links or ACLs in a
 * temporary directory, runs the check and compares the message. Where the accounts matter, a
 * forked child mounts its own passwd and group files in a private namespace and sends its answer
 * back through a pipe as text. The largest table also lets children running as the other accounts
 * probe the same places, and the kernel's answers must agree with the check's. Tests that change
 * owners or mount files need root and are skipped without it.
 */
#include "core/owned_path.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/fd.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace core {
namespace {

namespace fs = std::filesystem;

// Used only by tests that run as root, so it is neither the user nor root there.
constexpr uid_t kOther = 65534;
// A group that the tests' own group database gives several members; the
// real one may not have it, which is refused all the same.
constexpr gid_t kShared = 4240;

// Declared ahead because Case's builder takes the fixture, while the fixture's eachCase takes
// Cases.
class OwnedPath;

// A place made afresh for one case, and what is wanted of it.
struct Case {
  const char* name;
  std::function<std::string(OwnedPath&)> make;  // the path to check
  std::string want;                             // "" holds; else the message, with @ for the base
};

class OwnedPath : public ::testing::Test {
 public:
  // mkdtemp makes the directory with mode 0700 for the current user, so base itself passes the
  // rule and a message names what the case built.
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "owned-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base = t;
  }
  void TearDown() override { fs::remove_all(base); }
  // chmod follows the creation so that the umask cannot thin the mode. As root, a place of the
  // current user gets group; another user's gets the group numbered like its owner, and group is
  // ignored.
  std::string dir(const std::string& name, mode_t mode, uid_t owner = geteuid(), gid_t group = kShared) {
    std::string p = base + "/" + name;
    fs::create_directories(p);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    if (geteuid() == 0) {
      EXPECT_EQ(chown(p.c_str(), owner, owner == geteuid() ? group : owner), 0);
    }
    return p;
  }
  // The target is stored as given, so a relative one is resolved from the link's own directory.
  // lchown changes the link and not what it points to.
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
      // gtest has already run SetUp once; starting over for each case lets the cases reuse names
      // such as a and tmp.
      TearDown();
      SetUp();
      std::string path = c.make(*this);
      std::string want = c.want;
      // Runs until no @ is left, so base must not contain one itself.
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
         // tmp is excused here only because tmp/a follows it; as the end of a path, the same
         // directory is refused in the next row.
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700);
       },
       ""},
      {"a sticky shared directory itself", [](OwnedPath& t) { return t.dir("tmp", 01777); },
       "@/tmp is writable by others"},
      {"back to a sticky shared directory by '..'",
       [](OwnedPath& t) {
         // The walk passes tmp as a sticky directory, then ".." drops tmp/a and leaves tmp as the
         // end. Only the final check, which excuses no sticky directory, refuses it.
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700) + "/..";
       },
       "@/tmp/a/..: @/tmp is writable by others"},
      {"own link to a sticky shared directory",
       [](OwnedPath& t) {
         // The link is the last component but not the end: its target joins the components still
         // to walk, so tmp is judged as the end and named in the message.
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
         // The walk stops at up, so the 0700 of up/a is never looked at.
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
         // The link's owner is judged before its target is read, so a target that would pass does
         // not help.
         t.dir("a", 0700);
         return t.link("l", t.base + "/a", kOther);
       },
       "@/l is a link owned by another user"},
      {"own link into another user's directory",
       [](OwnedPath& t) {
         // An absolute target sends the walk back to "/" and down again, so the refusal can name a
         // directory that the given path does not mention.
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
         // The link is followed first, and the walk is refused at up on its way to deep, before
         // ".." is reached. Folding ".." into the text beforehand would end at ok, which holds.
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
  std::string reached;
  auto fd = OpenOwnedPath(l, reached);
  ASSERT_TRUE(fd.ok()) << fd.error().Message();
  // The two agree only while the temporary directory's own path has no links in it.
  EXPECT_EQ(reached, d);  // the link evaluated, as the walk went
  struct stat got, want;
  ASSERT_EQ(fstat(*fd, &got), 0);
  ASSERT_EQ(stat(d.c_str(), &want), 0);
  EXPECT_EQ(got.st_ino, want.st_ino);
  close(*fd);

  // Only ENOENT is wrapped as ErrPathMissing, so Is tells a missing component from a refusal.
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
         // victim would pass the rule, so only the owner of the link stops the walk, and it must
         // do so before sub is made.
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
         // The file exists and passes the ownership rule, so nothing is made and the last test,
         // for a directory, gives the error.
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
      // A refusal has to come before anything is made beneath the refused place. Rows that build
      // neither path pass these two trivially.
      EXPECT_FALSE(fs::exists(base + "/victim/sub"));
      EXPECT_FALSE(fs::exists(base + "/a/b"));
      return;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    struct stat got, made;
    ASSERT_EQ(fstat(*fd, &got), 0);
    close(*fd);
    // lstat does not follow a link at the end, so equal inodes show that the directory returned is
    // the one standing at path itself.
    ASSERT_EQ(lstat(path.c_str(), &made), 0);
    EXPECT_TRUE(S_ISDIR(got.st_mode));
    EXPECT_EQ(got.st_ino, made.st_ino);
  });
  // What it makes takes the mode asked for, less the umask, never more.
  ASSERT_TRUE(MakeOwnedDirectory(base + "/m/n", 0750).ok());
  // /m is only a parent made on the way, yet it gets the same mode as the end.
  for (const char* d : {"/m", "/m/n"}) {
    struct stat st;
    ASSERT_EQ(stat((base + d).c_str(), &st), 0);
    // Keeps the permission bits outside 0750: 0700, as left by a umask of 077, gives 0 and passes,
    // while 0755 would give 0005 and fail.
    EXPECT_EQ(st.st_mode & 07777 & ~0750u, 0u) << d;
  }
}

// Runs body in a child; what it returns comes back as the result.
std::string inChild(const std::function<std::string()>& body) {
  int p[2];
  if (pipe(p) != 0) return "pipe failed";
  pid_t child = fork();
  // Only the text travels back. A gtest failure recorded in the child is not counted by the
  // parent, so bodies return strings to compare.
  if (child == 0) {
    close(p[0]);
    std::string out = body();
    (void)!write(p[1], out.data(), out.size());
    // Returning instead would carry on with the test in a second process, including the TearDown
    // that deletes base.
    _exit(0);
  }
  // While the parent held its own write end open, the read loop below would never see the end of
  // the pipe.
  close(p[1]);
  std::string got;
  char buf[4096];
  // Drained before waitpid: a child whose text is larger than the pipe's buffer blocks in write
  // until someone reads, and so would never exit.
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(child, &status, 0);
  return got;
}

// Runs body in a child of its own mount namespace whose /etc/passwd and
// /etc/group hold the lines given; what body returns comes back as the result.
std::string withAccounts(const std::string& base, const std::string& passwd, const std::string& group,
                         const std::function<std::string()>& body) {
  const std::string pw = base + "/passwd", gr = base + "/group";
  // The stream is a temporary, closed at the end of the statement, so its text is in the file
  // before the child mounts it.
  std::ofstream(pw) << passwd;
  std::ofstream(gr) << group;
  return inChild([&] {
    // "/" is made private before the bind mounts, since under shared propagation they would spread
    // to the parent's namespace and replace the system's account files. The namespace, with its
    // mounts, goes away when the child and its own children end.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount(pw.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        mount(gr.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
      // Sent back as the result, so the caller's comparison fails and shows the reason.
      return "no mount namespace: " + ErrnoText(errno);
    }
    // Group answers cached by the parent come along with the fork, but the mounted files have
    // other stamps, so the first group check here clears them.
    return body();
  });
}

TEST_F(OwnedPath, WritableByAGroupThatIsTheUsersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and give files to another group";
  // root is the user here: its primary group is the one named in its passwd line.
  const std::string rootAlone = "root:x:0:4242::/root:/bin/sh\nnobody:x:65534:65534::/:/bin/false\n";
  // With 0 as root's primary group, 4242 can have members only through its list, which tests that
  // way of belonging alone.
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
    // up, end and the file all share the row's group and are writable by it. When the group fails,
    // the walk therefore stops at up, and both messages name it.
    std::string up = dir("up", 0775, geteuid(), r.gid);
    std::string end = dir("up/end", 0770, geteuid(), r.gid);
    std::string file = end + "/f";
    ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0664)), 0);
    ASSERT_EQ(chown(file.c_str(), 0, r.gid), 0);
    // open's mode is cut by the umask: under 022 the file would be 0644 and its group would not
    // matter.
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    // Three answers joined by "|": two paths that hold are empty strings, so success reads
    // "||made".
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

// The accounts of the tests that hold the rule against the kernel: ord is
// the user, mate and eve are others; team holds ord and mate.
constexpr uid_t kOrd = 4301, kMate = 4302;
constexpr gid_t kTeam = 4310;
// Each account has a primary group of its own whose list is empty, so these private groups have
// their member through the passwd line alone. Rows replace these texts or add lines to them.
const std::string kPasswd =
    "root:x:0:0::/root:/bin/sh\nord:x:4301:4301::/:/bin/sh\nmate:x:4302:4302::/:/bin/sh\neve:x:4303:4303::/:/bin/sh\n";
const std::string kGroup = "root:x:0:\nord:x:4301:\nmate:x:4302:\neve:x:4303:\nteam:x:4310:ord,mate\n";

// Empty fields are kept: "ord:x:4301:" gives four, the last one empty, so the member list can be
// read as field 3 even when nobody is listed.
std::vector<std::string> fields(const std::string& line, char sep) {
  std::vector<std::string> out(1);
  for (char c : line) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// An account with the groups a login gives it: its primary group and each
// group whose list names it (the kernel reads none of the files itself).
struct Account {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// Works from the same text that the child sees under /etc, so the kernel's view and the check's
// start from equal facts. With kGroup, mate begins with 4302 and team's list adds 4310.
std::vector<Account> accountsOf(const std::string& passwd, const std::string& group) {
  std::vector<Account> out;
  std::istringstream pw(passwd);
  for (std::string line; std::getline(pw, line);) {
    auto f = fields(line, ':');
    Account a{f[0], static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3])), {}};
    a.groups.push_back(a.gid);
    std::istringstream gr(group);
    for (std::string g; std::getline(gr, g);) {
      auto gf = fields(g, ':');
      // An empty list yields one empty name, which matches no account.
      for (const auto& m : fields(gf[3], ',')) {
        if (m == a.name) a.groups.push_back(static_cast<gid_t>(std::stoul(gf[2])));
      }
    }
    out.push_back(a);
  }
  return out;
}

// Searches by uid and takes the first match, so ord is chosen even when ord2 shares its uid. The
// accounts must include kOrd, and the reference lives only as long as the vector.
const Account& theUser(const std::vector<Account>& accounts) {
  return *std::find_if(accounts.begin(), accounts.end(), [](const Account& a) { return a.uid == kOrd; });
}

// Runs fn in a child that is the account, with exactly its groups.
std::string as(const Account& a, const std::function<std::string()>& fn) {
  return inChild([&] {
    // The order matters: once setresuid gives up root, setting groups or the gid would be denied.
    // Leaving uid 0 also drops the capabilities that would otherwise override the permission bits.
    if (setgroups(a.groups.size(), a.groups.data()) != 0 || setresgid(a.gid, a.gid, a.gid) != 0 ||
        setresuid(a.uid, a.uid, a.uid) != 0) {
      return "cannot become " + a.name + ": " + ErrnoText(errno);
    }
    return fn();
  });
}

// Takes an absolute path: "/tmp/x" gives "/", "/tmp" and "/tmp/x". The size test keeps the second
// entry from becoming "//tmp".
std::vector<std::string> wayTo(const std::string& path) {
  std::vector<std::string> way{"/"};
  for (const auto& c : fields(path.substr(1), '/')) way.push_back((way.size() > 1 ? way.back() : "") + "/" + c);
  return way;
}

class OwnedByTheKernel : public OwnedPath {
 public:
  void SetUp() override {
    OwnedPath::SetUp();
    // At mkdtemp's 0700 the other accounts could not search base, and each probe below it would be
    // denied whatever the place's own mode.
    chmod(base.c_str(), 0755);  // the test's accounts reach what is below
  }
  // Unlike dir, this needs the parent to exist already and fails the test when the name is taken.
  std::string place(const std::string& name, mode_t mode, uid_t uid = kOrd, gid_t gid = kOrd) {
    std::string p = base + "/" + name;
    EXPECT_EQ(mkdir(p.c_str(), 0700), 0) << p;
    own(p, mode, uid, gid);
    return p;
  }
  std::string file(const std::string& name, mode_t mode, uid_t uid = kOrd, gid_t gid = kOrd) {
    std::string p = base + "/" + name;
    EXPECT_EQ(close(open(p.c_str(), O_CREAT | O_WRONLY, 0600)), 0) << p;
    own(p, mode, uid, gid);
    return p;
  }
  // The mode goes last, because chown may clear the set-id bits of an executable file; chmod also
  // ignores the umask.
  void own(const std::string& p, mode_t mode, uid_t uid, gid_t gid) {
    EXPECT_EQ(chown(p.c_str(), uid, gid), 0) << p;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
  }
  // An ACL in setfacl's long text, numeric ids.
  void acl(const std::string& p, const char* text, acl_type_t type = ACL_TYPE_ACCESS) {
    // A failed ASSERT returns from this helper only; the test goes on, already marked as failed.
    acl_t a = acl_from_text(text);
    ASSERT_NE(a, nullptr) << text;
    // Setting an access ACL also changes the group bits of the mode to show the mask. A 0755 place
    // given m::rwx becomes 0775, and that group-write bit is what makes the check read the ACL.
    EXPECT_EQ(acl_set_file(p.c_str(), type, a), 0) << p << ": " << ErrnoText(errno);
    acl_free(a);
  }
};

// The places the accounts other than the user and root could change on the
// way to path, each as "name:place", as the kernel answers them.
std::string changeableByOthers(const std::vector<Account>& accounts, const std::string& path) {
  const std::vector<std::string> way = wayTo(path);
  std::vector<struct stat> st(way.size());
  // Taken as root before any fork, so the children work from copies and need no access for it.
  for (size_t i = 0; i < way.size(); i++) EXPECT_EQ(lstat(way[i].c_str(), &st[i]), 0) << way[i];
  std::string out;
  for (const Account& a : accounts) {
    // The rule lets root and the user write. Comparing uids also leaves out a second name of the
    // user, such as ord2.
    if (a.uid == 0 || a.uid == kOrd) continue;
    out += as(a, [&] {
      std::string mine;
      for (size_t i = 0; i < way.size(); i++) {
        const bool end = i + 1 == way.size();
        const bool owns = st[i].st_uid == a.uid;
        // The kernel applies groups, ACL entries and mask here. Nothing on this side interprets an
        // ACL, so a mistake in the check's own reading shows up as a disagreement.
        const bool writes = faccessat(AT_FDCWD, way[i].c_str(), W_OK, AT_EACCESS) == 0;
        const bool sticky = S_ISDIR(st[i].st_mode) && (st[i].st_mode & S_ISVTX);
        // An owner counts even without write permission, since it can change the mode. Writing to
        // a sticky directory counts only if the next entry is the account's own: with up at 01777
        // and pc owned by ord, mate is not reported for up. Testing end first keeps st[i + 1]
        // within the vector.
        if (owns || (writes && (end || !sticky || st[i + 1].st_uid == a.uid))) mine += a.name + ":" + way[i] + " ";
      }
      return mine;
    });
  }
  return out;
}

TEST_F(OwnedByTheKernel, HoldsExactlyWhenNoOtherUserCanChangeThePlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and other users' files";
  struct Row {
    const char* name;
    std::function<std::string(OwnedByTheKernel&)> make;  // the path to check
    std::string want;                                     // "" holds; else the message, @ for the base
    std::string passwd = kPasswd, group = kGroup;
  };
  auto pc = [](OwnedByTheKernel& t, mode_t mode, uid_t uid = kOrd, gid_t gid = kOrd) {
    t.place("up", 0755);
    return t.place("up/pc", mode, uid, gid);
  };
  // The place made by pc, then given the access ACL text.
  auto pcWithAcl = [&](mode_t mode, const char* text, uid_t uid = kOrd, gid_t gid = kOrd) {
    // Captured by value because the row calls this after pcWithAcl has returned; text points to a
    // literal, so copying the pointer is enough.
    return [=](OwnedByTheKernel& t) {
      std::string p = pc(t, mode, uid, gid);
      t.acl(p, text);
      return p;
    };
  };
  const std::vector<Row> rows = {
      {"own 0755", [&](auto& t) { return pc(t, 0755); }, ""},
      {"0775 of the user's private group", [&](auto& t) { return pc(t, 0775); }, ""},
      {"0775 of a group with another member", [&](auto& t) { return pc(t, 0775, kOrd, kTeam); },
       "@/up/pc is writable by its group"},
      {"the private group lists another user", [&](auto& t) { return pc(t, 0775); },
       "@/up/pc is writable by its group", kPasswd,
       "ord:x:4301:mate\nmate:x:4302:\neve:x:4303:\nteam:x:4310:ord,mate\n"},
      {"the private group is another user's primary group", [&](auto& t) { return pc(t, 0775); },
       "@/up/pc is writable by its group", kPasswd + "mallory:x:4304:4301::/:/bin/sh\n"},
      {"the private group lists the user by a second name of the same uid", [&](auto& t) { return pc(t, 0775); }, "",
       kPasswd + "ord2:x:4301:4301::/:/bin/sh\n", "ord:x:4301:ord2,ord\nmate:x:4302:\neve:x:4303:\n"},
      {"world-writable", [&](auto& t) { return pc(t, 0777); }, "@/up/pc is writable by others"},
      {"an ACL entry gives another user the place",
       pcWithAcl(0755, "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::rwx"), "@/up/pc is writable through its ACL"},
      {"an ACL entry gives another user the parent",
       [&](auto& t) {
         // The 0700 of pc keeps mate out of it, but write access to up is enough to rename pc and
         // put something else in its place.
         std::string p = pc(t, 0700);
         t.acl(t.base + "/up", "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::rwx");
         return p;
       },
       "@/up/pc: @/up is writable through its ACL"},
      {"an ACL entry for another user that the mask keeps from writing",
       pcWithAcl(0755, "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::r-x"), ""},
      {"an ACL entry gives a group with another member",
       pcWithAcl(0755, "u::rwx,g::r-x,o::r-x,g:4310:rwx,m::rwx"), "@/up/pc is writable through its ACL"},
      {"an ACL entry gives the user's private group",
       pcWithAcl(0755, "u::rwx,g::r-x,o::r-x,g:4301:rwx,m::rwx", kOrd, kTeam), ""},
      {"an ACL entry gives the user a root-owned place",
       pcWithAcl(0755, "u::rwx,g::r-x,o::r-x,u:4301:rwx,m::rwx", 0, 0), ""},
      {"a writable mask over entries that may not write",
       [&](auto& t) {
         // The mask shows as group write, so the entries are read, and neither g::r-x nor
         // u:4303:r-x grants write. Going by the mode alone would refuse the place, as team
         // includes mate.
         std::string p = pc(t, 0755, kOrd, kTeam);
         t.acl(p, "u::rwx,g::r-x,o::r-x,u:4303:r-x,m::rwx");
         struct stat st;
         EXPECT_TRUE(stat(p.c_str(), &st) == 0 && (st.st_mode & S_IWGRP));  // the group bits show the mask
         return p;
       },
       ""},
      {"a default ACL only",
       [&](auto& t) {
         // A default ACL is only inherited by what is made inside later. The mode stays 0755, so
         // the check returns before it reads any ACL.
         std::string p = pc(t, 0755);
         t.acl(p, "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::rwx", ACL_TYPE_DEFAULT);
         return p;
       },
       ""},
      {"a regular file an ACL entry gives another user",
       [&](auto& t) {
         // A file is opened again by name beneath pc to read its ACL, where a directory is opened
         // as "." through its own descriptor.
         pc(t, 0755);
         std::string f = t.file("up/pc/f", 0644);
         t.acl(f, "u::rw-,g::r--,o::r--,u:4302:rw-,m::rw-");
         return f;
       },
       "@/up/pc/f is writable through its ACL"},
      {"a regular file of the user's private group",
       [&](auto& t) {
         pc(t, 0755);
         return t.file("up/pc/f", 0664);
       },
       ""},
      {"own entry in a sticky world-writable parent",
       [&](auto& t) {
         t.place("up", 01777, 0, 0);
         return t.place("up/pc", 0700);
       },
       ""},
      {"own entry in a sticky parent an ACL entry gives another user",
       [&](auto& t) {
         // The mask turns 01755 into 01775, but on the way the sticky bit is considered before the
         // group bits, so this ACL is not read.
         t.place("up", 01755, 0, 0);
         t.acl(t.base + "/up", "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::rwx");
         return t.place("up/pc", 0700);
       },
       ""},
      {"another user's entry in a sticky parent",
       [&](auto& t) {
         // The sticky bit does not restrain mate, who owns the entry, so the kernel's side reports
         // both up and pc.
         t.place("up", 01777, 0, 0);
         return t.place("up/pc", 0700, kMate, kMate);
       },
       "@/up/pc is owned by another user"},
      {"a sticky world-writable place", [&](auto& t) { return pc(t, 01777); }, "@/up/pc is writable by others"},
      {"root's 2775 of the user's private group, unlisted", [&](auto& t) { return pc(t, 02775, 0, kOrd); }, ""},
      {"root's 2775 of the user's private group, listed", [&](auto& t) { return pc(t, 02775, 0, kOrd); }, "",
       kPasswd, "root:x:0:\nord:x:4301:ord\nmate:x:4302:\neve:x:4303:\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    TearDown();
    SetUp();
    const std::string path = r.make(*this);
    std::string want = r.want;
    for (size_t at; (at = want.find('@')) != std::string::npos;) want.replace(at, 1, base);
    const auto accounts = accountsOf(r.passwd, r.group);
    const Account& user = theUser(accounts);
    // The mounts go outside and the change of account inside, because unshare and mount need the
    // root rights that as gives up.
    const std::string verdict =
        withAccounts(base, r.passwd, r.group, [&] { return as(user, [&] { return OwnedPathProblem(path); }); });
    // Needs no mounted account files, since the kernel decides by the numeric ids that as has set.
    const std::string others = changeableByOthers(accounts, path);
    EXPECT_EQ(verdict, want);
    // Fails both when the check accepts a place that others can change and when it refuses one
    // that they cannot.
    EXPECT_EQ(others.empty(), verdict.empty()) << "others may change: " << others;
  }
}

TEST_F(OwnedByTheKernel, AGroupWritablePlaceWhoseACLCannotBeReadIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and other users' files";
  place("up", 0755);
  // The user may write but not read it: its ACL cannot be had without a path through /proc.
  const std::string blind = place("up/blind", 0330, 0, kOrd);
  // A device is never opened to read an ACL: opening one may act.
  const std::string dev = base + "/up/null";
  // The device starts without group write; own then sets 0660, and without that bit the check
  // would return before it came to the ACL.
  ASSERT_EQ(mknod(dev.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
  own(dev, 0660, kOrd, kOrd);
  const auto accounts = accountsOf(kPasswd, kGroup);
  std::string got = withAccounts(base, kPasswd, kGroup, [&] {
    // blind, at 0330, can be entered but not opened for reading, so opening "." in it gives
    // EACCES. The device is turned away by its type before any open.
    return as(theUser(accounts), [&] { return OwnedPathProblem(blind) + "|" + OwnedPathProblem(dev); });
  });
  EXPECT_EQ(got, blind + " has an access ACL that cannot be read (" + ErrnoText(EACCES) + ")|" + dev +
                     " has an access ACL that cannot be read (not a directory or regular file)");
}

TEST_F(OwnedByTheKernel, AGroupsAnswerIsAskedAgainWhenTheAccountsChange) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a mount namespace and other users' files";
  place("up", 0755);
  const std::string pc = place("up/pc", 0775);
  const std::string refused = pc + " is writable by its group";
  // The user may rewrite the test's own databases in place, as an administrator would while cordel runs.
  file("passwd", 0644);
  file("group", 0644);
  // A member's name changed for another of the same length: the edit keeps the file's size, and may fall
  // in the same tick of its clock as the check before it.
  auto listing = [](const std::string& member) {
    // Puts the member after the empty list, so "ord:x:4301:" becomes "ord:x:4301:eve", exactly as
    // long as with ord.
    std::string g = kGroup;
    const std::string line = "ord:x:4301:";
    return g.replace(g.find(line), line.size(), line + member);
  };
  // Each refused step stands between two that hold, so an answer kept too long fails the
  // comparison whichever way it is out of date.
  struct Step {
    std::string passwd, group, want;
  } steps[] = {
      {kPasswd, kGroup, ""},
      {kPasswd, "ord:x:4301:mate\nmate:x:4302:\n", refused},
      {kPasswd, kGroup, ""},
      {kPasswd + "mallory:x:4304:4301::/:/bin/sh\n", kGroup, refused},
      {kPasswd, kGroup, ""},
      {kPasswd, listing("ord"), ""},
      {kPasswd, listing("eve"), refused},
      {kPasswd, listing("ord"), ""},
  };
  // Worked out once: the files change during the steps, but the child's uid and groups do not.
  const auto accounts = accountsOf(kPasswd, kGroup);
  std::string got = withAccounts(base, kPasswd, kGroup, [&] {
    // All steps run in one process, because the cached answers under test live in its memory.
    return as(theUser(accounts), [&] {
      std::string out;
      for (const Step& s : steps) {
        // Truncates and rewrites the same inode, which is what the bind mount shows under /etc. A
        // new file renamed into place would not appear there.
        std::ofstream(base + "/passwd") << s.passwd;
        std::ofstream(base + "/group") << s.group;
        out += OwnedPathProblem(pc) + "|";
      }
      return out;
    });
  });
  std::string want;
  for (const Step& s : steps) want += s.want + "|";
  EXPECT_EQ(got, want);
}

TEST_F(OwnedByTheKernel, TheDescriptorFormReadsTheACLOfWhatIsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give an ACL entry to another user";
  // root is the user here.
  const std::string d = place("d", 0755, 0, 0);
  const std::string f = file("d/f", 0644, 0, 0);
  // Has no ACL and holds although d, the directory around it, is refused: the descriptor form
  // judges one object and not the way to it.
  const std::string g = file("d/g", 0644, 0, 0);
  acl(d, "u::rwx,g::r-x,o::r-x,u:4302:rwx,m::rwx");
  acl(f, "u::rw-,g::r--,o::r--,u:4302:rw-,m::rw-");
  struct {
    const std::string& path;
    int flags;
    const char* want;
  } rows[] = {
      {f, O_RDONLY, "is writable through its ACL"},
      {g, O_RDONLY, ""},
      {d, O_PATH | O_DIRECTORY, "is writable through its ACL"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // f and g are open for reading, so their ACLs come straight from the descriptor. d is O_PATH,
    // which cannot be used to read attributes, so the check opens "." through it first.
    Fd fd(open(r.path.c_str(), r.flags | O_CLOEXEC));
    struct stat st;
    // Also catches a failed open, since fstat on -1 fails.
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    EXPECT_EQ(OwnedStatProblem(fd.get(), st), r.want);
  }
}

TEST_F(OwnedPath, AnEmptyPathNamesNothing) {
  std::string was = fs::current_path();
  // Moves into an empty directory, so anything made for the empty path would land there and be
  // noticed.
  fs::current_path(dir("cwd", 0700));
  // The empty path is turned into the working directory as a target, so the walk must test the
  // path as given before it uses that target.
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
  // The refused place is the target itself, so the message uses the path as given. In the next
  // check the walk stops above the end, and the message adds the absolute place.
  EXPECT_EQ(OwnedPathProblem("a"), "a is writable by others");
  EXPECT_EQ(OwnedPathProblem("./a/x"), "./a/x: " + d + " is writable by others");
  fs::current_path(was);
}

// Each link puts the other back on the list of components. The 41st link exceeds the limit of 40
// and ends the walk with ELOOP.
TEST_F(OwnedPath, ALinkLoopIsAnErrorNotAHang) {
  link("x", "y");
  link("y", "x");
  EXPECT_EQ(OwnedPathProblem(base + "/x"), base + "/x: " + ErrnoText(ELOOP));
}

}  // namespace
}  // namespace core
