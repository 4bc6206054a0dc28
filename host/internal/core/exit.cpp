#include "core/exit.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/task.h"

namespace core {
namespace {
std::mutex hookMu;
std::function<void()> restoreHook;
std::vector<std::function<void()>> exitHooks;
std::function<void()> readerLeftHook;
std::atomic<bool> exiting{false};
std::atomic<bool> ending{false};
std::atomic<std::thread::id> exitingThread{};
// The end's record: who holds it, the thread that ends the program with it
// (none while a reader's leaving waits for the signal task), and the kinds
// that may take it over.
std::mutex endMu;
Ender endKind{};
bool endHeld = false;
std::optional<std::thread::id> endOwner;
unsigned endPassTo = 0;
// The threads inside WriteAll: once the run is ending, a write one of them
// began before is interrupted, and the rest of it bounded.
std::mutex writersMu;
std::vector<pthread_t> writers;
std::once_flag interrupterStarted;
// The first error a write to standard output met: what was written is lost.
std::atomic<int> stdoutLost{0};
// The standard streams (bit 1 << fd) that dropped a last line.
std::atomic<int> stuckStreams{0};
// Standard output dropped a last line its reader did not take in time.
std::atomic<bool> stdoutDropped{false};
// The threads waiting for an end another holds.
std::atomic<int> waitingForEnd{0};
// SIGPIPE would have ended the process as it was started: a reader that leaves ends the run the same way.
std::atomic<bool> sigpipeWasDefault{false};
// The signals of the ending (bit 1 << signal) the process was started with ignored.
std::atomic<int> startedIgnoring{0};

using Clock = std::chrono::steady_clock;

// A run whose output was lost has failed, as cat's does, whatever it did besides; a status that already says
// so stays.
int WithLostOutput(int status) {
  const int e = stdoutLost.load();
  if (e == 0 && !stdoutDropped.load()) return status;
  WriteLast(2, "cordel: cannot write to standard output: " +
                   (e != 0 ? ErrnoText(e) : std::string("not read in time, the rest was dropped")) + "\n");
  return status == 0 ? 1 : status;
}

unsigned Bit(Ender who) { return 1u << static_cast<int>(who); }

// Under endMu.
bool ClaimLocked(Ender who, std::optional<std::thread::id> owner) {
  if (!endHeld) {
    endHeld = true;
    endKind = who;
    endOwner = owner;
    endPassTo = who == Ender::ReaderLeft ? Bit(Ender::ReaderLeft) | Bit(Ender::Signal) : 0;
    return true;
  }
  if (endPassTo & Bit(who)) {
    // A signal that came with the reader's leaving ends the run as the signal's: nothing of the reader is said.
    if (who == Ender::Signal && endKind == Ender::ReaderLeft) {
      int pipeGone = EPIPE;
      stdoutLost.compare_exchange_strong(pipeGone, 0);
    }
    endKind = who;
    endOwner = owner;
    endPassTo &= ~Bit(who);
    return true;
  }
  if (endOwner && *endOwner == std::this_thread::get_id()) {
    endPassTo = 0;
    return true;
  }
  return false;
}

bool ReaderLeftEnds() {
  std::lock_guard<std::mutex> l(endMu);
  return endHeld && endKind == Ender::ReaderLeft;
}

// As the kernel ends a process by a signal whose action is the default.
void DieOf(int sig) {
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

// Another ends the program: this thread waits for that, for ever.
[[noreturn]] void WaitForTheEnd() {
  ++waitingForEnd;
  for (;;) pause();
}

// An ending that the terminal stopped (a background job's read or write, a
// ^Z) would be held until someone resumes it, which may be never: from here
// on the terminal's reads fail, its writes and settings go through, and ^Z
// does nothing, as for a shell putting its terminal back.
void IgnoreTerminalStops() {
  for (int sig : {SIGTTIN, SIGTTOU, SIGTSTP}) signal(sig, SIG_IGN);
}

// written: a write failed (its output is lost), rather than the watch telling of the reader.
void Lost(int fd, int e, bool written = true) {
  if (fd != 1) return;
  int none = 0;
  if (e != EPIPE) {
    stdoutLost.compare_exchange_strong(none, e);
    return;
  }
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(hookMu);
    hook = readerLeftHook;
  }
  {
    // Once the run is ending, a reader that leaves with it (a ^C that also ended the pipeline) is no news.
    // Under the lock the end is claimed with: a leaving noted is one a signal taking the end can forget.
    std::lock_guard<std::mutex> l(endMu);
    if (ending.load() || exiting.load()) return;
    if (endHeld) {
      // Told once; or it left with the signal that ends the run.
      if (endKind == Ender::ReaderLeft || endKind == Ender::Signal) return;
      // Another cause came first and keeps its status: only what a write lost counts.
      if (written) stdoutLost.compare_exchange_strong(none, e);
      return;
    }
    // Without a signal task the writer itself sees the end through.
    ClaimLocked(Ender::ReaderLeft, hook ? std::nullopt : std::optional(std::this_thread::get_id()));
    stdoutLost.compare_exchange_strong(none, e);
  }
  if (hook) hook();
}

// This thread, entered among the writers for as long as it is in WriteAll:
// while it is, the interrupter may signal it.
class WritingThread {
 public:
  WritingThread() {
    std::lock_guard<std::mutex> l(writersMu);
    writers.push_back(pthread_self());
  }
  ~WritingThread() {
    std::lock_guard<std::mutex> l(writersMu);
    for (auto it = writers.begin(); it != writers.end(); ++it) {
      if (pthread_equal(*it, pthread_self())) {
        writers.erase(it);
        break;
      }
    }
  }
  WritingThread(const WritingThread&) = delete;
  WritingThread& operator=(const WritingThread&) = delete;
};

int MillisLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// Lets a SIGALRM sent to a thread interrupt the write it is blocked in.
void InstallWriteInterrupt() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};  // no SA_RESTART: the write returns
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
  });
}

// Interrupts a write on this thread that outlasts its deadline, and every
// 10 ms after that: a tick that comes just before the write starts cannot
// leave it blocked. Without a timer (none left to make) the write goes by
// poll alone.
class WriteAlarm {
 public:
  explicit WriteAlarm(std::chrono::milliseconds limit) {
    InstallWriteInterrupt();
    sigevent ev{};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = SIGALRM;
    ev._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &ev, &timer_) != 0) return;
    armed_ = true;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(limit, std::chrono::milliseconds(1)));
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(ns.count() / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns.count() % 1000000000);
    when.it_interval.tv_nsec = 10000000;
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm, &saved_);
    timer_settime(timer_, 0, &when, nullptr);
  }
  ~WriteAlarm() {
    if (!armed_) return;
    timer_delete(timer_);
    pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
  }
  WriteAlarm(const WriteAlarm&) = delete;
  WriteAlarm& operator=(const WriteAlarm&) = delete;
  bool Armed() const { return armed_; }

 private:
  timer_t timer_{};
  bool armed_ = false;
  sigset_t saved_{};
};

bool WriteWithin(int fd, std::string_view s, std::chrono::milliseconds limit, bool* timedOut) {
  const auto deadline = Clock::now() + limit;
  WriteAlarm alarm(limit);
  const char* p = s.data();
  size_t n = s.size();
  while (n > 0) {
    const int left = MillisLeft(deadline);
    if (left == 0) {
      *timedOut = true;
      return false;
    }
    size_t chunk = n;
    if (!alarm.Armed()) {
      // Room for a pipe's atomic write is room for all of it.
      pollfd pf{fd, POLLOUT, 0};
      if (poll(&pf, 1, left) <= 0) continue;
      chunk = std::min<size_t>(n, PIPE_BUF);
    }
    ssize_t w = ::write(fd, p, chunk);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        pollfd pf{fd, POLLOUT, 0};
        poll(&pf, 1, std::min(left, 10));
        continue;
      }
      Lost(fd, errno);
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

bool ExitStarted() { return exiting.load(); }

void NoteInheritedSignals() {
  sigset_t mask;
  sigemptyset(&mask);
  const bool maskKnown = pthread_sigmask(SIG_SETMASK, nullptr, &mask) == 0;
  const auto handler = [](int sig) {
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0 || (sa.sa_flags & SA_SIGINFO)) return SIG_ERR;
    return sa.sa_handler;
  };
  // Blocked, it would not have ended the program either.
  sigpipeWasDefault = maskKnown && handler(SIGPIPE) == SIG_DFL && sigismember(&mask, SIGPIPE) == 0;
  int ignored = 0;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP}) {
    if (handler(sig) == SIG_IGN) ignored |= 1 << sig;
  }
  startedIgnoring = ignored;
}

bool StartedIgnoring(int sig) { return sig > 0 && sig < 32 && (startedIgnoring.load() & (1 << sig)) != 0; }

bool EndingBegun() { return ending.load() || exiting.load(); }

void BeginEnding() {
  IgnoreTerminalStops();
  {
    std::lock_guard<std::mutex> l(endMu);
    ending = true;
  }
  // A write begun before (a board's shutdown line, a mode's result) is stuck on the same reader: every 10 ms
  // until the exit each is interrupted, and goes on bounded. Without a thread for it they are not.
  std::call_once(interrupterStarted, [] {
    InstallWriteInterrupt();
    Error err = Go("write-interrupter", [] {
      for (;;) {
        {
          std::lock_guard<std::mutex> l(writersMu);
          for (pthread_t t : writers) pthread_kill(t, SIGALRM);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    // Bounded and past the logger: the logger's lock may be held by one of those writes.
    if (err) WriteLast(2, "No write interrupter: " + err.Message() + "\n");
  });
}

void StdoutReaderLeft() { Lost(1, EPIPE, false); }

void SetReaderLeftHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  readerLeftHook = std::move(hook);
}

bool TryClaimEnd(Ender who) {
  std::lock_guard<std::mutex> l(endMu);
  return ClaimLocked(who, std::this_thread::get_id());
}

bool EndClaimed() {
  std::lock_guard<std::mutex> l(endMu);
  return endHeld;
}

void ClaimEnd(Ender who) {
  if (TryClaimEnd(who)) return;
  // The holder ends the program, but a signal waits on no reader for it: what the holder still writes gets a
  // last line's time, a write it is blocked in too.
  if (who == Ender::Signal) BeginEnding();
  WaitForTheEnd();
}

int ThreadsWaitingForTheEnd() { return waitingForEnd.load(); }

void LetEndPassTo(Ender to) {
  std::lock_guard<std::mutex> l(endMu);
  if (endHeld && endOwner && *endOwner == std::this_thread::get_id()) endPassTo |= Bit(to);
}

void SetRestoreHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  restoreHook = std::move(hook);
}

void AddExitHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(hookMu);
  exitHooks.push_back(std::move(hook));
}

void RunRestoreHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(hookMu);
    hook = restoreHook;
  }
  if (hook) hook();
}

namespace {

[[noreturn]] void EndProcess(int status, int sig) {
  // Another cause came first: it ends the program with its own status.
  if (!TryClaimEnd(Ender::Other)) WaitForTheEnd();
  if (exiting.exchange(true)) {
    // A restore hook that exits again, on the exiting thread, ends at once.
    if (exitingThread.load() == std::this_thread::get_id()) {
      std::fflush(nullptr);
      _exit(status);
    }
    WaitForTheEnd();
  }
  exitingThread.store(std::this_thread::get_id());
  IgnoreTerminalStops();
  RunRestoreHook();
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard<std::mutex> l(hookMu);
    hooks = exitHooks;
  }
  for (auto& h : hooks) h();
  std::fflush(nullptr);
  // As the kernel ends a program whose reader left: by the signal, with nothing said.
  if (ReaderLeftEnds() && sigpipeWasDefault.load()) DieOf(SIGPIPE);
  status = WithLostOutput(status);
  if (sig != 0) DieOf(sig);
  _exit(status);
}

}  // namespace

void Exit(int status) { EndProcess(status, 0); }

void ExitBySignal(int sig, int status) { EndProcess(status, sig); }

void WriteAll(int fd, const void* data, size_t n) {
  auto p = static_cast<const char*>(data);
  WritingThread marked;
  bool roomSeen = false;
  while (n > 0) {
    // What is written while the run ends (a lab's report after a signal, a mode's result beside a signal)
    // must not hold the end either.
    if (ending.load() || exiting.load()) {
      WriteLast(fd, std::string_view(p, n));
      break;
    }
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        // Someone else made the descriptor non-blocking: a slow reader is still a reader.
        if (roomSeen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        pollfd pf{fd, POLLOUT, 0};
        roomSeen = poll(&pf, 1, -1) > 0;
        continue;
      }
      Lost(fd, errno);
      break;
    }
    roomSeen = false;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

bool WriteLast(int fd, std::string_view s, std::chrono::milliseconds limit) {
  // A standard stream that has dropped a line once gets no more waits: a lab's report of many lines must not
  // add up to one long wait.
  const int bit = fd == 1 || fd == 2 ? 1 << fd : 0;
  if (stuckStreams.load() & bit) return false;
  bool timedOut = false;
  const bool written = WriteWithin(fd, s, limit, &timedOut);
  if (!written) stuckStreams.fetch_or(bit);
  // A line its reader did not take is lost as surely as one a write error lost.
  if (timedOut && fd == 1) stdoutDropped = true;
  return written;
}

}  // namespace core
