/*
 * Splits a typed line into a verb and its arguments, then runs the handler registered for that
 * verb. StartUCommand does this in a task holding uCmdMu until the handler returns. Direct
 * ExecuteUCommand calls take no lock.
 */
#include "console/ucommands.h"

#include "core/strings.h"
#include "core/exit.h"
#include "core/task.h"
#include "base/logging.h"

std::shared_ptr<core::Chan<std::string>> uCmdChan = std::make_shared<core::Chan<std::string>>(10);

std::map<std::string, UCommandHandler>& UCommands() {
  // Built on first call, so static initialisers in other files can register safely.
  static std::map<std::string, UCommandHandler> table;
  return table;
}

void RegisterUCommand(const std::string& name, UCommandHandler handler) { UCommands()[name] = std::move(handler); }

void ExecuteUCommand(const std::string& line) {
  std::string t = core::Trim(line);
  if (!t.empty()) {
    // "load a b" gives verb "load" and args "a b"; a blank line falls through to the message.
    size_t sp = t.find(' ');
    std::string verb = sp == std::string::npos ? t : t.substr(0, sp);
    std::string args = sp == std::string::npos ? "" : core::Trim(t.substr(sp + 1));
    auto it = UCommands().find(verb);
    if (it != UCommands().end()) {
      it->second(args);
      return;
    }
  }
  std::string msg = Format("\r*** U_COMMAND not defined: [%s]\r\n", line);
  core::WriteAll(1, msg.data(), msg.size());
}

void StartUCommand(const std::string& line) {
  if (auto err = core::Go("ucommand", [line] {
        std::lock_guard<std::mutex> l(uCmdMu);
        ExecuteUCommand(line);
      })) {
    Logf("U_COMMAND %q not run: %v", line, err);
  }
}
