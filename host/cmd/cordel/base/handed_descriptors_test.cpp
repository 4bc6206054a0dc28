#include "base/handed_descriptors.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/format.h"

namespace {

// Runs body in a child process, which may close its standard descriptors
// without harm to the test; returns what body found wrong ("" for nothing).
std::string InChild(const std::function<std::string()>& body) {
  int r[2];
  if (::pipe2(r, O_CLOEXEC) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(r[0]);
    const std::string why = body();
    (void)!::write(r[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(r[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = ::read(r[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(r[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) got += core::Format(" (child ended with %d)", status);
  return got;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What the start-up leaves on 0, 1 and 2 when some were closed: /dev/null in
// the mode a shell's redirection would give, not handed in, and no later
// descriptor of ours on a standard number; the open ones stay the caller's.
std::string CheckFilled(const std::set<int>& closed) {
  struct stat null{}, before[3]{};
  if (::stat("/dev/null", &null) != 0) return "no /dev/null";
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fstat(fd, &before[fd]) != 0) return core::Format("fd %d not open at the start", fd);
  }
  for (int fd : closed) ::close(fd);
  RecordHandedDescriptors();
  if (auto err = FillClosedStandardDescriptors()) return err.Message();
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "pipe failed";
  if (p[0] <= 2 || p[1] <= 2) return core::Format("our pipe took %d and %d", p[0], p[1]);
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return core::Format("fd %d left closed", fd);
    const bool filled = closed.count(fd) > 0;
    if (WasHandedIn(fd) == filled) return core::Format("fd %d: handed in is %t", fd, !filled);
    if (!filled) {
      if (!SameFile(st, before[fd])) return core::Format("fd %d was replaced", fd);
      continue;
    }
    if (!SameFile(st, null)) return core::Format("fd %d is not /dev/null", fd);
    const int mode = ::fcntl(fd, F_GETFL) & O_ACCMODE;
    if (mode != (fd == 0 ? O_RDONLY : O_WRONLY)) return core::Format("fd %d opened with mode %d", fd, mode);
  }
  char b;
  if (closed.count(0) && ::read(0, &b, 1) != 0) return "standard input is not at its end";
  // The filled /dev/null guards nothing; one we open ourselves still does.
  if (HeldByOwnDescriptor(null, -1)) return "a filled descriptor counts as one of ours";
  const int own = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (!HeldByOwnDescriptor(null, -1)) return "our own /dev/null is not seen";
  ::close(own);
  return "";
}

TEST(HandedDescriptors, ClosedStandardDescriptorsHoldDevNullThatIsNotTheCallers) {
  for (const std::set<int>& closed : {std::set<int>{0, 1, 2}, std::set<int>{1}, std::set<int>{0, 2},
                                      std::set<int>{}}) {
    SCOPED_TRACE(core::Format("closed %v", std::vector<int>(closed.begin(), closed.end())));
    EXPECT_EQ(InChild([&] { return CheckFilled(closed); }), "");
  }
}

}  // namespace
