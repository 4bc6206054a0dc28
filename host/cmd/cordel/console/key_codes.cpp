#include "console/key_codes.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/process_group.h"
#include "core/task.h"

namespace {

// Ignored or blocked, SIGTTIN stops no one: the terminal refuses the read.
bool TtinIgnored() {
  struct sigaction sa {};
  sigset_t mask;
  sigemptyset(&mask);
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return (sigaction(SIGTTIN, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) || sigismember(&mask, SIGTTIN) == 1;
}

}  // namespace

bool WaitToReadTerminal() {
  const auto ours = [] {
    const pid_t fg = tcgetpgrp(0);
    return fg < 0 || fg == getpgrp();
  };
  // Where no stop could come (a group no shell could resume, SIGTTIN ignored or blocked) the terminal refuses
  // the read instead (EIO), and the keyboard ends as before.
  if (!ours() && !OwnProcessGroupOrphaned() && !TtinIgnored()) {
    if (!StopAsBackgroundReader()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return false;
  }
  if (!ours()) return true;
  pollfd p{0, POLLIN, 0};
  if (poll(&p, 1, 250) <= 0) return false;
  return ours() || (p.revents & (POLLHUP | POLLERR | POLLNVAL));
}

KeyChanPtr StartStdinReader(size_t capacity) {
  auto raw = std::make_shared<KeyChan>(capacity);
  // The keyboard starts with the console: without its reader the console cannot start.
  core::GoOrExit("stdin-reader", [raw] {
    uint8_t b;
    const bool tty = isatty(0) == 1;
    for (;;) {
      // A read blocked on the terminal would be stopped again by the terminal on every resume, a resume
      // that came to end the run among them: a terminal is read only once it has input and cordel is in its
      // foreground, and from the background cordel stops as the terminal would stop it.
      if (tty && !WaitToReadTerminal()) continue;
      ssize_t n = read(0, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw->Send(b);
    }
    raw->Close();
  });
  return raw;
}
