/*
 * Provides a registration function that adds nothing to the command table.
 */
#include "console_commands.h"

#include "ucommands.h"

void RegisterConsoleCommands() {}
