#include "core/owned_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace core {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kOther = 65534;

class OwnedPath : public ::testing::Test {
 public:
  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "owned-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    base = t;
  }
  void TearDown() override { fs::remove_all(base); }
  std::string dir(const std::string& name, mode_t mode, uid_t owner = geteuid()) {
    std::string p = base + "/" + name;
    fs::create_directories(p);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    if (owner != geteuid()) {
      EXPECT_EQ(chown(p.c_str(), owner, owner), 0);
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
  // What make builds in a base of its own.
  std::string afresh(const std::function<std::string(OwnedPath&)>& make) {
    TearDown();
    SetUp();
    return make(*this);
  }
  // text with each @ standing for the base.
  std::string at(std::string text) const {
    for (size_t i; (i = text.find('@')) != std::string::npos;) text.replace(i, 1, base);
    return text;
  }
  std::string base;
};

TEST_F(OwnedPath, TheRuleForEachPlaceOnTheWay) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    std::function<std::string(OwnedPath&)> make;  // the path to check
    std::string want;                             // "" holds; else the reason, with @ for the base
  };
  const Case cases[] = {
      {"own private directory", [](OwnedPath& t) { return t.dir("a", 0700); }, ""},
      {"own directory others may read", [](OwnedPath& t) { return t.dir("a", 0755); }, ""},
      {"group-writable", [](OwnedPath& t) { return t.dir("a", 0775); }, "@/a is writable by its group"},
      {"world-writable", [](OwnedPath& t) { return t.dir("a", 0777); }, "@/a is writable by others"},
      {"another user's", [](OwnedPath& t) { return t.dir("a", 0700, kOther); }, "@/a is owned by another user"},
      {"own entry in a sticky shared directory",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700);
       },
       ""},
      {"another user's entry in a sticky shared directory",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         return t.dir("tmp/a", 0700, kOther);
       },
       "@/tmp/a is owned by another user"},
      {"own directory below a group-writable one",
       [](OwnedPath& t) {
         t.dir("up", 0770);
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
      {"a missing end below own directories", [](OwnedPath& t) { return t.dir("a", 0700) + "/new/newer"; }, ""},
      {"a missing end below a world-writable directory",
       [](OwnedPath& t) { return t.dir("a", 0777) + "/new"; },
       "@/a/new: @/a is writable by others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = afresh(c.make);
    EXPECT_EQ(OwnedPathProblem(path), at(c.want));
  }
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

TEST_F(OwnedPath, RelativePathsAreCheckedFromTheWorkingDirectoryUp) {
  std::string d = dir("a", 0777);
  std::string was = fs::current_path();
  fs::current_path(base);
  EXPECT_EQ(OwnedPathProblem("a"), "a is writable by others");
  EXPECT_EQ(OwnedPathProblem("./a/x"), "./a/x: " + d + " is writable by others");
  fs::current_path(was);
}

TEST_F(OwnedPath, MakesWhatIsMissingOnlyBeneathPlacesThatHold) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  struct Case {
    const char* name;
    std::function<std::string(OwnedPath&)> make;  // the directory to make
    std::string want;                             // "" made and opened; else the refusal, with @ for the base
    const char* untouched;                        // a directory that must stay empty, below the base
  };
  const Case cases[] = {
      {"missing parents", [](OwnedPath& t) { return t.dir("a", 0700) + "/b/c"; }, "", nullptr},
      {"own link to a directory still to be made",
       [](OwnedPath& t) {
         t.dir("a", 0700);
         return t.link("l", t.base + "/a/new") + "/c";
       },
       "", nullptr},
      {"below another user's directory",
       [](OwnedPath& t) { return t.dir("theirs", 0755, kOther) + "/b/c"; },
       "@/theirs/b/c: @/theirs is owned by another user", "theirs"},
      {"below a world-writable directory",
       [](OwnedPath& t) { return t.dir("open", 0777) + "/b"; },
       "@/open/b: @/open is writable by others", "open"},
      {"another user's directory made first in a sticky one",
       [](OwnedPath& t) {
         t.dir("tmp", 01777);
         t.dir("tmp/b", 0700, kOther);
         return t.base + "/tmp/b/c";
       },
       "@/tmp/b/c: @/tmp/b is owned by another user", "tmp/b"},
      {"a file at the path",
       [](OwnedPath& t) {
         t.dir("a", 0700);
         std::ofstream(t.base + "/a/f") << "x";
         return t.base + "/a/f";
       },
       "@/a/f: " + ErrnoText(ENOTDIR), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = afresh(c.make);
    std::string want = at(c.want);
    mode_t old = umask(022);
    auto fd = MakeOwnedDirectory(path, 0750);
    umask(old);
    if (!want.empty()) {
      ASSERT_FALSE(fd.ok());
      EXPECT_EQ(fd.error().Message(), want);
      if (c.untouched) {
        EXPECT_TRUE(fs::is_empty(base + "/" + c.untouched));
      }
      continue;
    }
    ASSERT_TRUE(fd.ok()) << fd.error().Message();
    struct stat got, made;
    ASSERT_EQ(fstat(*fd, &got), 0);
    ASSERT_EQ(stat(path.c_str(), &made), 0);
    EXPECT_EQ(got.st_ino, made.st_ino);
    EXPECT_EQ(made.st_mode & 07777, 0750u);
    close(*fd);
  }
}

TEST_F(OwnedPath, ALinkLoopIsAnErrorNotAHang) {
  link("x", "y");
  link("y", "x");
  EXPECT_EQ(OwnedPathProblem(base + "/x"), base + "/x: " + ErrnoText(ELOOP));
}

}  // namespace
}  // namespace core
