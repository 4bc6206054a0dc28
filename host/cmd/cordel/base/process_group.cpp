#include "base/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// What /proc/PID/stat says of a process's place in its session.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  long threads = 0;
};

// False when the process has gone (a read then fails with ESRCH) or the line
// is not one.
bool ReadProcStat(const std::string& pid, ProcStat* st) {
  int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];  // the fields wanted, near the start
  ssize_t n;
  do n = read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  close(fd);
  if (n <= 0) return false;
  buf[n] = '\0';
  // The command name comes before, in parentheses, and may hold any of them.
  const char* name = std::strrchr(buf, ')');
  if (!name) return false;
  return std::sscanf(name + 1, " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
                     &st->state, &st->ppid, &st->pgrp, &st->session, &st->threads) == 5;
}

}  // namespace

bool OwnProcessGroupOrphaned() {
  const pid_t group = getpgrp(), self = getpid();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool sawSelf = false, orphaned = true;
  while (dirent* e = readdir(proc)) {
    std::string name = e->d_name;
    ProcStat st;
    if (name.find_first_not_of("0123456789") != std::string::npos || !ReadProcStat(name, &st) || st.pgrp != group)
      continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    sawSelf = sawSelf || pid == self;
    // A zombie holds nothing, unless it is a leader whose other threads still run.
    if ((st.state == 'Z' || st.state == 'X') && st.threads <= 1) continue;
    // A session leader's parent is never of its session.
    if (pid == st.session) continue;
    // A parent in another pid namespace shows as 0, and one gone cannot be asked: no answer.
    pid_t parentGroup = st.ppid > 0 ? getpgid(st.ppid) : -1;
    pid_t parentSession = st.ppid > 0 ? getsid(st.ppid) : -1;
    if (parentGroup < 0 || parentSession < 0 || (parentGroup != group && parentSession == st.session)) {
      orphaned = false;
      break;
    }
  }
  closedir(proc);
  // Without the caller among them, this /proc is another pid namespace's.
  return sawSelf && orphaned;
}
