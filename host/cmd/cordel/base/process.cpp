#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/format.h"

extern char** environ;

namespace {

std::vector<char*> ArgvOf(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

int SpawnChild(const std::string& path, const std::vector<std::string>& args, posix_spawn_file_actions_t* fa,
               bool ownGroup, pid_t* pid) {
  // After the caller's dup2s: what they placed on 0, 1 and 2 is all it keeps.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa, 3)) return rc;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (ownGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);
  std::vector<char*> argv = ArgvOf(args);
  int rc = posix_spawn(pid, path.c_str(), fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  return rc;
}

namespace {

enum class Stderr { Discard, Keep, WithOutput };

// out: the write end of the capture pipe, or -1 for /dev/null.
int spawnWithActions(const std::string& path, const std::vector<std::string>& args, int out, Stderr err,
                     bool nullStdin, pid_t* pid) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (nullStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (err == Stderr::WithOutput) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else if (err == Stderr::Discard) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int rc = SpawnChild(path, args, &fa, false, pid);
  posix_spawn_file_actions_destroy(&fa);
  return rc;
}

// A terminal program: standard input kept, standard output to out (or
// /dev/null when -1), standard error discarded, SIGTSTP (and with giveBack
// SIGTTOU) ignored. posix_spawn
// can only give dispositions their defaults, so this forks; between the fork
// and the exec the child makes only async-signal-safe calls.
int spawnIgnoringTstp(const std::string& path, const std::vector<std::string>& args, int out, bool giveBack,
                      pid_t* pid) {
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0) return errno;
  if (out < 0) out = null;
  // The exec's failure comes back through this pipe; a successful exec closes it.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(null);
    return e;
  }
  std::vector<char*> argv = ArgvOf(args);
  // For a kernel without close_range's close-on-exec form, counted before the fork.
  struct rlimit files {};
  const int maxFd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY &&
                            files.rlim_cur < (1u << 20)
                        ? static_cast<int>(files.rlim_cur)
                        : 1 << 20;
  pid_t child = fork();
  if (child == 0) {
    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
      sa.sa_handler = sig == SIGTSTP || (giveBack && sig == SIGTTOU) ? SIG_IGN : SIG_DFL;
      sigaction(sig, &sa, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and the C library's own
    }
    // Both above the standard descriptors first, so that placing one cannot overwrite the other.
    int o = fcntl(out, F_DUPFD_CLOEXEC, 3);
    int e = fcntl(null, F_DUPFD_CLOEXEC, 3);
    if (o >= 0 && e >= 0 && dup2(o, 1) == 1 && dup2(e, 2) == 2) {
      // Nothing above 2 reaches the program; close-on-exec rather than closed,
      // so that the report pipe still carries a failed exec back.
      if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < maxFd; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv.data(), environ);
    }
    int err = errno;
    ssize_t ignored = write(report[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  int rc = child < 0 ? errno : 0;
  close(null);
  close(report[1]);
  if (child > 0) {
    int execErr = 0;
    ssize_t n;
    do n = read(report[0], &execErr, sizeof execErr);
    while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof execErr)) {
      waitpid(child, nullptr, 0);
      rc = execErr;
    } else {
      *pid = child;
    }
  }
  close(report[0]);
  return rc;
}

core::Result<ProgramResult> runProgram(const std::string& path, const std::vector<std::string>& args, bool capture,
                                       std::chrono::milliseconds limit, Stderr err, bool nullStdin,
                                       bool terminal = false, bool giveBack = false) {
  int out[2] = {-1, -1};
  if (capture && pipe2(out, O_CLOEXEC) != 0) return core::Errorf("pipe: %s", core::ErrnoText(errno));
  pid_t pid;
  int rc = terminal ? spawnIgnoringTstp(path, args, out[1], giveBack, &pid)
                    : spawnWithActions(path, args, out[1], err, nullStdin, &pid);
  if (capture) close(out[1]);
  if (rc != 0) {
    if (capture) close(out[0]);
    return core::Errorf("fork/exec %s: %s", path, core::ErrnoText(rc));
  }
  ProgramResult r;
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  if (capture) {
    char buf[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill(pid, SIGKILL);
        killed = true;
        break;
      }
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
      if (!p.revents) continue;
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      r.output.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
  }
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      killed = true;
      continue;
    }
    if (!killed) usleep(2000);
  }
  if (killed) return core::Errorf("%s: killed after %d ms", path, limit.count());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace

core::Result<ProgramResult> RunProgram(const std::string& path, const std::vector<std::string>& args, bool capture,
                                       std::chrono::milliseconds limit, bool keepStderr) {
  return runProgram(path, args, capture, limit, keepStderr ? Stderr::Keep : Stderr::Discard, false);
}

core::Result<ProgramResult> RunTerminalProgram(const std::string& path, const std::vector<std::string>& args,
                                               bool capture, std::chrono::milliseconds limit, bool giveBack) {
  return runProgram(path, args, capture, limit, Stderr::Discard, false, true, giveBack);
}

core::Result<ProgramResult> RunProgramCombined(const std::string& path, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit) {
  return runProgram(path, args, true, limit, Stderr::WithOutput, true);
}

std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  size_t start = 0;
  for (;;) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty() && dir[0] == '/') {  // relative entries would depend on the working directory
      std::string cand = dir + "/" + program;
      // A directory passes access(X_OK) too: only a regular executable file counts.
      struct stat st;
      if (stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}
