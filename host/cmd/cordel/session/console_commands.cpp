/*
 * Ties the command words load and save to their handlers.
 */
#include "session/console_commands.h"

#include "console/ucommands.h"
#include "services/load_save.h"

void RegisterConsoleCommands() {
  RegisterUCommand("load", handleLoadCommand);
  RegisterUCommand("save", handleSaveCommand);
}
