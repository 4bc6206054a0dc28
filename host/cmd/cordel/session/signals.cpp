#include "session/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>

#include "link/active_wire.h"
#include "link/wire_serial.h"
#include "core/chan.h"
#include "core/exit.h"
#include "core/log.h"
#include "core/task.h"
#include "link/message_types.h"
#include "base/options.h"
#include "base/process_group.h"
#include "quorlbench/quorlbench.h"
#include "base/terminal.h"

namespace {

// Set once the console starts its keyboard routine, with the options final
// (a pak's manifest applied): the cooked quit belongs to that routine. Before
// it (copies staged, a one-shot mode) a SIGINT is an interrupt.
std::atomic<bool> consoleStarted{false};

// A signal the program was started with ignored stays ignored. A blocked
// one would reach the signal descriptor whatever its disposition, so it is
// never blocked.
void AddTaken(sigset_t* set, int sig) {
  if (!core::StartedIgnoring(sig)) sigaddset(set, sig);
}

// A one-shot mode's standard output holds its data (a screen's text, an
// image): the signal's line goes beside it, to standard error.
int SignalLineFd() { return consoleStarted.load() ? 1 : 2; }

// Ends as the signal ends any program, once the board is let go and the
// terminal is back; status where a signal cannot end it.
[[noreturn]] void ExitAfter(int sig, const char* stderrLine, int status) {
  CloseActiveWire();
  RestoreSttyState();
  core::WriteLast(2, stderrLine);
  if (sig == SIGQUIT) core::Exit(status);  // its default action would leave a core file
  core::ExitBySignal(sig, status);
}

bool Pending(int sig) {
  sigset_t pending;
  sigpending(&pending);
  return sigismember(&pending, sig) == 1;
}

// The signal that came with a reader's leaving, if any: a ^C that ended the
// whole pipeline ends cordel as SIGINT, as it ends every program there.
std::optional<int> SignalBesideReaderLeft(core::Chan<int>& sigs) {
  if (auto sig = sigs.TryRecv(); sig && *sig != SIGPIPE) return sig;
  // Sent and not taken yet, or taken from the signal descriptor and on its way here. Looked at in that order:
  // one taken between the two looks is no longer pending, but is taken by the second.
  bool coming = false;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) coming = coming || Pending(s);
  coming = coming || EndingSignalTaken();
  if (coming) return sigs.RecvFor(std::chrono::milliseconds(500));
  return std::nullopt;
}

void SignalTask(std::shared_ptr<core::Chan<int>> sigs) {
  auto sig = sigs->Recv();
  if (!sig) return;
  // Whatever follows may wait on a reader or the terminal: the board is free first.
  ReleaseExclusiveLocks();
  if (*sig == SIGPIPE) {
    // The reader's leaving came first of all: this task sees it through.
    core::ClaimEnd(core::Ender::ReaderLeft);
    auto beside = SignalBesideReaderLeft(*sigs);
    if (!beside || *beside == SIGPIPE) {
      // Standard output's reader left: the exit ends the run as SIGPIPE would have.
      CloseActiveWire();
      RestoreSttyState();
      core::Exit(0);
    }
    sig = beside;
  }
  // The first cause of the ending, unless one came before it: a one-shot
  // mode putting its file in place, a board shutting down, a fatal error end
  // the program themselves, with their own status. A reader that left with
  // the signal (a ^C that ended the whole pipeline) is forgotten.
  core::ClaimEnd(core::Ender::Signal);
  // From here on a reader that leaves is part of the ending, and each line
  // gets only the time a write takes: none holds the exit.
  core::BeginEnding();
  if (*sig == SIGINT) {
    if (consoleStarted.load() && COOKED && PASS_CTRL_C && !NO_KEYBOARD && quorlbenchActive.load() == 0) {
      CloseActiveWire();
      RestoreSttyState();
      core::WriteLast(1, "\r\n[cordel: quit with ^]]\r\n");
      core::Exit(0);
    }
    core::WriteLast(SignalLineFd(), "\n[SIGINT]\n");
    if (quorlbenchActive.load() != 0) {
      if (auto ch = currentChannelToPico.load()) {
        // The board's shutdown that answers ends the run with the board's status.
        core::LetEndPassTo(core::Ender::Board);
        ch->TrySend(core::Bytes{T_SIGINT});
        bool labDone = false, again = false;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        // Another signal ends the wait; a reader that left with this one (a tee the ^C ended too) was part of
        // it and does not.
        while (!labDone && !again &&
               core::Select()
                   .Recv<int>(*sigs, [&](std::optional<int> s) { again = !s || *s != SIGPIPE; })
                   .Recv<int>(*quorlbenchDoneChan, [&](std::optional<int>) { labDone = true; })
                   .WaitUntil(deadline)) {
        }
        // The board's shutdown ends the program; a line it began before the signal is bounded like any other
        // now that the run is ending.
        if (labDone) return;
        // Unless the board's shutdown came meanwhile, the end is the signal's again.
        core::ClaimEnd(core::Ender::Signal);
      }
      if (QuorlbenchHasSpeedEstimator()) PrintReport();
    }
    ExitAfter(SIGINT, "Interrupted by SIGINT (^C); cordel exiting.\n", 130);
  }
  if (*sig == SIGHUP) {
    // The terminal is gone: nothing more is written to it, but the exit still tidies up.
    CloseActiveWire();
    RestoreSttyState();
    core::ExitBySignal(SIGHUP, 129);
  }
  if (*sig == SIGQUIT) {
    core::WriteLast(SignalLineFd(), "\n[SIGQUIT]\n");
    if (QuorlbenchHasSpeedEstimator()) PrintReport();
    ExitAfter(SIGQUIT, "Quit by SIGQUIT (^\\); cordel exiting.\n", 131);
  }
  if (QuorlbenchHasSpeedEstimator()) PrintReport();
  CloseActiveWire();
  RestoreSttyState();
  core::WriteLast(SignalLineFd(), "\n[SIGTERM]\n");
  core::WriteLast(2, "Terminated by SIGTERM; cordel exiting.\n");
  core::ExitBySignal(SIGTERM, 143);
}

// ^Z and every resume, for as long as the program runs: the terminal has the
// settings cordel found while cordel is stopped, and its own whenever cordel
// runs in the terminal's foreground. Only this task takes SIGTSTP and SIGCONT
// (fd, a signalfd for both, is only polled). A SIGTSTP is never read: it
// stops cordel by being unblocked here, so a SIGCONT that comes first
// discards it (generating SIGCONT discards every pending stop signal) and is
// answered next, rather than lost behind the stop.
void StopTask(int fd) {
  sigset_t tstp, cont;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  sigemptyset(&cont);
  sigaddset(&cont, SIGCONT);
  const timespec now{0, 0};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0) continue;
    if (sigtimedwait(&cont, nullptr, &now) == SIGCONT) {
      NoteResumed();
      ResumeSttyState();
      continue;
    }
    if (!Pending(SIGTSTP)) continue;
    // The kernel discards the stop in a group no shell can resume (cordel
    // first of its session, or under a shell without job control). Then the
    // terminal keeps cordel's settings: the saved ones for those moments
    // would echo and edit the keys typed right behind the ^Z. Should it stop
    // after all, the SIGCONT that resumes it switches again.
    const bool willStop = !OwnProcessGroupOrphaned();
    SuspendSttyState(willStop, [&tstp] {
      // The stop itself, on this thread alone: the pending SIGTSTP acts the
      // moment it is unblocked, unless a SIGCONT has discarded it.
      pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
      pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
    });
    // Stopped and resumed, a SIGCONT is pending. Without one the stop did not
    // happen after all: the group was orphaned by the time it came.
    if (willStop && !Pending(SIGCONT)) ResumeSttyState();
  }
}

// A pipe's reader that left is seen when it goes, not at the next write: an
// idle guest would keep a session whose output nobody reads going for ever.
void WatchStdoutReader() {
  struct stat st;
  if (fstat(1, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  // Without a thread for it the next write still tells.
  core::Error err = core::Go("stdout-watch", [] {
    for (;;) {
      pollfd p{1, 0, 0};  // a pipe's writer gets POLLERR once no reader is left
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p.revents & (POLLERR | POLLHUP)) core::StdoutReaderLeft();
      return;
    }
  });
  if (err) core::Logf("No watch on the output's reader: %v", err);
}

}  // namespace

void MarkConsoleStarted() {
  consoleStarted.store(true);
  // A session's output has no end of its own; a one-shot mode's reader that leaves is told by its writes.
  WatchStdoutReader();
}

void StartSignalTask() {
  static std::once_flag started;
  std::call_once(started, [] {
    sigset_t set, stops;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) AddTaken(&set, sig);
    sigemptyset(&stops);
    AddTaken(&stops, SIGTSTP);
    sigaddset(&stops, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    int fd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    int stopFd = signalfd(-1, &stops, SFD_CLOEXEC);
    auto sigs = std::make_shared<core::Chan<int>>(2);
    // A reader of standard output that left ends the run here too, where the devices are let go first.
    core::SetReaderLeftHook([sigs] { sigs->TrySend(SIGPIPE); });
    core::GoOrExit("signal-reader", [fd, sigs] {
      signalfd_siginfo si;
      for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) continue;
        ssize_t n = -1;
        // Taken where no terminal stop comes between: once taken, none comes after.
        TakeSignalBeforeStops([&] {
          n = read(fd, &si, sizeof si);
          return n == static_cast<ssize_t>(sizeof si);
        });
        if (n == static_cast<ssize_t>(sizeof si)) sigs->TrySend(static_cast<int>(si.ssi_signo));
      }
    });
    core::GoOrExit("signals", [sigs] { SignalTask(sigs); });
    core::GoOrExit("stops", [stopFd] { StopTask(stopFd); });
  });
}
