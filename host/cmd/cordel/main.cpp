/*
 * Runs Startup with the arguments and exits with its result.
 */
#include "core/exit.h"
#include "startup.h"

int main(int argc, char** argv) { core::Exit(Startup(argc, argv)); }
