// The program's entry: start-up, then board sessions for ever.
#pragma once

int Startup(int argc, char** argv);
