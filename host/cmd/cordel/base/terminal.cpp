#include "base/terminal.h"

#include <mutex>
#include <string>

#include "core/strings.h"
#include "base/options.h"
#include "base/process.h"

namespace {

std::mutex sttyMu;
std::string sttyPath;
std::string originalSttyState;
bool sttyIsCbreak = false;

constexpr std::chrono::seconds kSttyLimit{5};

void Stty(std::vector<std::string> args) {
  args.insert(args.begin(), "stty");
  (void)RunProgram(sttyPath, args, false, kSttyLimit);
}

}  // namespace

void SaveSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  sttyPath = FindProgram("stty");
  if (sttyPath.empty()) return;
  auto r = RunProgram(sttyPath, {"stty", "-g"}, true, kSttyLimit);
  if (r.ok() && r.value().status == 0) originalSttyState = core::Trim(r.value().output);
}

void SetSttyCbreak() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (sttyPath.empty() || originalSttyState.empty()) return;
  std::vector<std::string> args = {"cbreak", "-echo", "-ixon"};
  if (PASS_CTRL_C) args.push_back("-isig");
  Stty(args);
  sttyIsCbreak = true;
}

void SetSttyCookedPassCtrlC() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (sttyPath.empty() || originalSttyState.empty()) return;
  Stty({"-isig", "eol", "^C", "eol2", "^]"});
  sttyIsCbreak = true;
}

void RestoreSttyState() {
  std::lock_guard<std::mutex> l(sttyMu);
  if (sttyPath.empty() || originalSttyState.empty() || !sttyIsCbreak) return;
  Stty({originalSttyState});
  sttyIsCbreak = false;
}
