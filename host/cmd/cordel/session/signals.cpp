#include "session/signals.h"

#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "link/active_wire.h"
#include "core/chan.h"
#include "core/exit.h"
#include "core/task.h"
#include "link/message_types.h"
#include "base/options.h"
#include "quorlbench/quorlbench.h"
#include "base/terminal.h"

namespace {

// Set once the console starts its keyboard routine, with the options final
// (a pak's manifest applied): the cooked quit belongs to that routine. Before
// it (copies staged, a one-shot mode) a SIGINT is an interrupt.
std::atomic<bool> consoleStarted{false};

// A one-shot mode's standard output holds its data (a screen's text, an
// image): the signal's line goes beside it, to standard error.
int SignalLineFd() { return consoleStarted.load() ? 1 : 2; }

[[noreturn]] void ExitAfter(const char* stderrLine, int status) {
  CloseActiveWire();
  RestoreSttyState();
  core::WriteAll(2, stderrLine);
  core::Exit(status);
}

void SignalTask(std::shared_ptr<core::Chan<int>> sigs) {
  auto sig = sigs->Recv();
  if (!sig) return;
  // A one-shot mode that is already putting its file in place ends the program itself.
  core::ClaimEnd(core::Ender::Signal);
  if (*sig == SIGINT) {
    if (consoleStarted.load() && COOKED && PASS_CTRL_C && !NO_KEYBOARD && quorlbenchActive.load() == 0) {
      CloseActiveWire();
      RestoreSttyState();
      core::WriteAll(1, "\r\n[cordel: quit with ^]]\r\n");
      core::Exit(0);
    }
    core::WriteAll(SignalLineFd(), "\n[SIGINT]\n");
    if (quorlbenchActive.load() != 0) {
      if (auto ch = currentChannelToPico.load()) {
        ch->TrySend(core::Bytes{T_SIGINT});
        bool labDone = false;
        core::Select()
            .Recv<int>(*sigs, [](std::optional<int>) {})
            .Recv<int>(*quorlbenchDoneChan, [&](std::optional<int>) { labDone = true; })
            .WaitFor(std::chrono::milliseconds(2500));
        if (labDone) return;  // the board's shutdown ends the program
      }
      if (QuorlbenchHasSpeedEstimator()) PrintReport();
    }
    ExitAfter("Interrupted by SIGINT (^C); cordel exiting.\n", 130);
  }
  if (*sig == SIGHUP) {
    // The terminal is gone: nothing more is written to it, but the exit still tidies up.
    CloseActiveWire();
    RestoreSttyState();
    core::Exit(129);
  }
  if (*sig == SIGQUIT) {
    core::WriteAll(SignalLineFd(), "\n[SIGQUIT]\n");
    if (QuorlbenchHasSpeedEstimator()) PrintReport();
    ExitAfter("Quit by SIGQUIT (^\\); cordel exiting.\n", 131);
  }
  if (QuorlbenchHasSpeedEstimator()) PrintReport();
  CloseActiveWire();
  RestoreSttyState();
  core::WriteAll(SignalLineFd(), "\n[SIGTERM]\n");
  core::WriteAll(2, "Terminated by SIGTERM; cordel exiting.\n");
  core::Exit(143);
}

// ^Z and the resume after it, for as long as the program runs: the terminal
// gets the settings cordel found while it is stopped, and its own after.
void StopTask(std::shared_ptr<core::Chan<int>> stops) {
  sigset_t tstp;
  sigemptyset(&tstp);
  sigaddset(&tstp, SIGTSTP);
  while (auto sig = stops->Recv()) {
    if (*sig == SIGCONT) {
      ResumeSttyState();
      continue;
    }
    SuspendSttyState();
    // The stop itself: the default action, taken on this thread alone so the
    // signal reader cannot take it first.
    pthread_sigmask(SIG_UNBLOCK, &tstp, nullptr);
    pthread_kill(pthread_self(), SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &tstp, nullptr);
  }
}

}  // namespace

void MarkConsoleStarted() { consoleStarted.store(true); }

void StartSignalTask() {
  static std::once_flag started;
  std::call_once(started, [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGTSTP);
    sigaddset(&set, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int fd = signalfd(-1, &set, SFD_CLOEXEC);
    auto sigs = std::make_shared<core::Chan<int>>(2);
    auto stops = std::make_shared<core::Chan<int>>(2);
    core::GoOrExit("signal-reader", [fd, sigs, stops] {
      signalfd_siginfo si;
      for (;;) {
        ssize_t n = read(fd, &si, sizeof si);
        if (n != static_cast<ssize_t>(sizeof si)) continue;
        int sig = static_cast<int>(si.ssi_signo);
        (sig == SIGTSTP || sig == SIGCONT ? stops : sigs)->TrySend(sig);
      }
    });
    core::GoOrExit("signals", [sigs] { SignalTask(sigs); });
    core::GoOrExit("stops", [stops] { StopTask(stops); });
  });
}
