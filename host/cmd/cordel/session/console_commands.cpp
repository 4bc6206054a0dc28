#include "session/console_commands.h"

#include "console/ucommands.h"

void RegisterConsoleCommands() {}
