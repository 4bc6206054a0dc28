#include "base/terminal.h"

#include <termios.h>
#include <unistd.h>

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
// A stop has put the saved settings back, and no resume has switched since.
bool sttySuspended = false;

constexpr std::chrono::seconds kSttyLimit{5};

// False when stty could not be started or did not finish in time.
bool Stty(std::vector<std::string> args) {
  args.insert(args.begin(), "stty");
  return RunTerminalProgram(sttyPath, args, false, kSttyLimit).ok();
}

// A switch once an exit has begun would come after that exit's restore.
bool MaySwitch() { return !sttyPath.empty() && !originalSttyState.empty() && !core::ExitStarted(); }

// With sttyMu held; true when the saved settings were put back.
bool RestoreLocked() {
  if (sttyPath.empty() || originalSttyState.empty() || !sttyIsCbreak) return false;
  // TCSANOW: waiting for output to drain could hold an exit for ever (output stopped with ^S).
  if (!Stty({originalSttyState}) && haveOriginalTermios) tcsetattr(STDIN_FILENO, TCSANOW, &originalTermios);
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
  Stty(args);
  switchArgs = std::move(args);
  sttyIsCbreak = true;
}

void SetSttyCookedPassCtrlC() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (!MaySwitch()) return;
  switchArgs = {"-isig", "eol", "^C", "eol2", "^]"};
  Stty(switchArgs);
  sttyIsCbreak = true;
}

void RestoreSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  RestoreLocked();
}

void SuspendSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (RestoreLocked()) sttySuspended = true;
}

void ResumeSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  // Resumed in the background, stty would be stopped by the terminal: the
  // resume that brings cordel to the foreground switches.
  if (!sttySuspended || !MaySwitch() || tcgetpgrp(STDIN_FILENO) != getpgrp()) return;
  Stty(switchArgs);
  sttySuspended = false;
  sttyIsCbreak = true;
}
