// The program's entry: start-up, then board sessions for ever.
#pragma once

#include <set>
#include <string>

// The explicit-option record, built right after the just-ping step.
extern bool doJustRestart;
extern bool doBootMode;
extern bool explicitBind;
extern bool explicitWire;

// Runs start-up; returns the status for a one-shot mode that returned.
int Startup(int argc, char** argv);
