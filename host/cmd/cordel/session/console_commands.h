// The console commands typed after ~, registered by start-up.
#pragma once

// Fills UCommands with every console command of the program.
void RegisterConsoleCommands();
