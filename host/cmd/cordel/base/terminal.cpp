#include "base/terminal.h"

#include <pthread.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/exit.h"
#include "core/strings.h"
#include "base/options.h"
#include "base/process.h"

namespace {

std::mutex sttyMu;
std::string sttyPath;
std::string originalSttyState;
// The same settings as the terminal calls see them, for when stty cannot run
// at the exit (no process left to start it with).
struct termios originalTermios;
bool haveOriginalTermios = false;
bool sttyIsCbreak = false;
// The switch made, to make again on a resume.
std::vector<std::string> switchArgs;
// The switch is made but the terminal has the saved settings (a stop put
// them back, or cordel was in the background): the next resume in the
// foreground switches.
bool sttySuspended = false;

constexpr std::chrono::seconds kSttyLimit{5};
// The restore is part of every exit, which a stuck terminal must not hold:
// past this the terminal calls put the same settings back.
constexpr std::chrono::milliseconds kRestoreLimit{500};

// False when stty could not be started or did not finish in time.
bool Stty(std::vector<std::string> args) {
  args.insert(args.begin(), "stty");
  return RunTerminalProgram(sttyPath, args, false, kSttyLimit).ok();
}

// Puts the saved settings back from the foreground or the background alike,
// as a shell does: the terminal does not stop a program that ignores or
// blocks SIGTTOU for it.
void PutBackSaved() {
  if (RunTerminalProgram(sttyPath, {"stty", originalSttyState}, false, kRestoreLimit, true).ok()) return;
  if (!haveOriginalTermios) return;
  sigset_t ttou, saved;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &saved);
  tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

// From the background the terminal would stop stty (SIGTTOU). A terminal that
// is not cordel's controlling one (ENOTTY) has no foreground to be out of.
bool InForeground() {
  pid_t fg = tcgetpgrp(STDIN_FILENO);
  return fg == getpgrp() || (fg < 0 && errno == ENOTTY);
}

// With sttyMu held: the switch onto the terminal.
void ApplySwitchLocked() {
  Stty(switchArgs);
  sttyIsCbreak = true;
  sttySuspended = false;
}

// With sttyMu held: the switch, made now in the foreground, else by the
// resume that brings cordel there.
void SwitchLocked(std::vector<std::string> args) {
  switchArgs = std::move(args);
  if (InForeground()) ApplySwitchLocked();
  else sttySuspended = true;
}

// A switch once an exit has begun would come after that exit's restore.
bool MaySwitch() { return !sttyPath.empty() && !originalSttyState.empty() && !core::ExitStarted(); }

// With sttyMu held; true when the saved settings were put back.
bool RestoreLocked() {
  if (sttyPath.empty() || originalSttyState.empty() || !sttyIsCbreak) return false;
  // TCSANOW: waiting for output to drain could hold an exit for ever (output stopped with ^S).
  PutBackSaved();
  sttyIsCbreak = false;
  return true;
}

}  // namespace

void SaveSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  sttyPath = FindProgram("stty");
  if (sttyPath.empty()) return;
  auto r = RunTerminalProgram(sttyPath, {"stty", "-g"}, true, kSttyLimit);
  if (r.ok() && r.value().status == 0) originalSttyState = core::Trim(r.value().output);
  haveOriginalTermios = tcgetattr(STDIN_FILENO, &originalTermios) == 0;
}

void SetSttyCbreak() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (!MaySwitch()) return;
  std::vector<std::string> args = {"cbreak", "-echo", "-ixon"};
  if (PASS_CTRL_C) args.push_back("-isig");
  SwitchLocked(std::move(args));
}

void SetSttyCookedPassCtrlC() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (!MaySwitch()) return;
  SwitchLocked({"-isig", "eol", "^C", "eol2", "^]"});
}

void RestoreSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  RestoreLocked();
  // Restored for good: no resume switches again.
  sttySuspended = false;
}

void SuspendSttyState(bool restore, const std::function<void()>& stop) {
  std::lock_guard<std::mutex> l(sttyMu);
  if (restore && RestoreLocked()) sttySuspended = true;
  // Under the lock: no stty starts between the restore and the stop.
  stop();
}

void ResumeSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  // Whatever stopped cordel, the shell may have put its own settings on the
  // terminal. In the background nothing changes: the resume that brings
  // cordel to the foreground switches.
  if (!(sttyIsCbreak || sttySuspended) || !MaySwitch() || !InForeground()) return;
  ApplySwitchLocked();
}
