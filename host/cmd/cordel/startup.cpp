#include "startup.h"

#include "options.h"

int Startup(int argc, char** argv) { return 0; }
