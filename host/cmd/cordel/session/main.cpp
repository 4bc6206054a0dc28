/*
 * Passes the command line to Startup and exits with its result.
 */
#include "core/exit.h"
#include "session/startup.h"

int main(int argc, char** argv) { core::Exit(Startup(argc, argv)); }
