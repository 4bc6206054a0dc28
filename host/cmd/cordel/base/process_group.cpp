#include "base/process_group.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/exit.h"

namespace {

// What /proc/PID/stat says of a process's place in its session.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0, pgrp = 0, session = 0;
  long threads = 0;
};

enum class StatRead { Read, Gone, Unreadable };

StatRead ReadProcStat(const std::string& pid, ProcStat* st) {
  int fd = open(("/proc/" + pid + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT || errno == ESRCH ? StatRead::Gone : StatRead::Unreadable;
  char buf[1024];  // the fields wanted, near the start
  ssize_t n;
  do n = read(fd, buf, sizeof buf - 1);
  while (n < 0 && errno == EINTR);
  const int err = errno;
  close(fd);
  if (n < 0 && err == ESRCH) return StatRead::Gone;
  if (n <= 0) return StatRead::Unreadable;
  buf[n] = '\0';
  // The command name comes before, in parentheses, and may hold any of them.
  const char* name = std::strrchr(buf, ')');
  if (!name) return StatRead::Unreadable;
  bool ok = std::sscanf(name + 1, " %c %d %d %d %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %ld",
                        &st->state, &st->ppid, &st->pgrp, &st->session, &st->threads) == 5;
  return ok ? StatRead::Read : StatRead::Unreadable;
}

// Whether the /proc this process sees may leave out other users' processes
// (mounted with hidepid): then a member may be missing from the count.
bool ProcMayHideProcesses() {
  FILE* f = std::fopen("/proc/self/mountinfo", "re");
  if (!f) return true;
  bool hides = false;
  char* line = nullptr;
  size_t cap = 0;
  while (getline(&line, &cap, f) > 0) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE SUPEROPTIONS"; the last mount wins.
    char point[256];
    if (std::sscanf(line, "%*s %*s %*s %*s %255s", point) != 1 || std::strcmp(point, "/proc") != 0) continue;
    hides = false;
    for (const char* at = line; (at = std::strstr(at, "hidepid=")) != nullptr;) {
      at += std::strlen("hidepid=");
      const size_t n = std::strcspn(at, ", \n");
      const std::string v(at, n);
      if (v != "0" && v != "off") hides = true;
    }
  }
  free(line);
  std::fclose(f);
  return hides;
}

// Whether this process is in the first pid namespace, where pid 1 is the
// system's own init: that namespace's fixed inode number.
bool InFirstPidNamespace() {
  struct stat st;
  return stat("/proc/self/ns/pid", &st) == 0 && st.st_ino == 0xEFFFFFFCu;
}

}  // namespace

bool OwnProcessGroupOrphaned() {
  const pid_t group = getpgrp(), self = getpid();
  if (ProcMayHideProcesses()) return false;
  const bool firstNamespace = InFirstPidNamespace();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool sawSelf = false, orphaned = true;
  while (dirent* e = readdir(proc)) {
    std::string name = e->d_name;
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcStat st;
    const StatRead got = ReadProcStat(name, &st);
    if (got == StatRead::Gone) continue;
    // One that cannot be read may be a member: no answer.
    if (got == StatRead::Unreadable) {
      orphaned = false;
      break;
    }
    if (st.pgrp != group) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    sawSelf = sawSelf || pid == self;
    // A zombie holds nothing, unless it is a leader whose other threads still run.
    if ((st.state == 'Z' || st.state == 'X') && st.threads <= 1) continue;
    // A session leader's parent is never of its session.
    if (pid == st.session) continue;
    // The system's own init links no group to a session.
    if (firstNamespace && st.ppid == 1) continue;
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

namespace {
std::mutex stopsMu;
std::condition_variable resumed;
unsigned resumes = 0;
bool endTaken = false;

bool EndingSignalPending() {
  sigset_t pending;
  sigpending(&pending);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    if (sigismember(&pending, sig) == 1) return true;
  }
  return false;
}
}  // namespace

void TakeSignalBeforeStops(const std::function<bool()>& take) {
  std::lock_guard<std::mutex> l(stopsMu);
  if (take()) endTaken = true;
}

bool EndingSignalTaken() {
  std::lock_guard<std::mutex> l(stopsMu);
  return endTaken;
}

void NoteResumed() {
  {
    std::lock_guard<std::mutex> l(stopsMu);
    ++resumes;
  }
  resumed.notify_all();
}

bool StopAsBackgroundReader() {
  std::unique_lock<std::mutex> l(stopsMu);
  // The lock keeps the signal reader from taking a signal between each look and what follows it.
  if (endTaken || core::EndingBegun() || EndingSignalPending()) return false;
  const unsigned seen = resumes;
  if (kill(0, SIGTTIN) != 0) return false;
  // A signal that came after the look and before the stop acted: a SIGCONT of our own discards the stop.
  // One that comes later comes with the resume it needs (a timeout sends SIGCONT after its SIGTERM).
  if (EndingSignalPending()) {
    kill(getpid(), SIGCONT);
    return false;
  }
  // Stopped and resumed, or the stop discarded (an orphaned group): no second stop before that.
  resumed.wait_for(l, std::chrono::milliseconds(500), [&] { return resumes != seen; });
  return true;
}
