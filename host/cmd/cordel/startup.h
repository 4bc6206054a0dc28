// The program's entry: start-up, then board sessions for ever.
#pragma once

#include <set>
#include <string>

// The explicit-option record, built right after the just-ping step.
extern bool doJustRestart;
extern bool doBootMode;
extern bool explicitBind;
extern bool explicitWire;

// The upload pre-step's temporary directory, empty when there is none.
extern std::string tmpDirToClean;

// Runs start-up; returns the status for a one-shot mode that returned.
int Startup(int argc, char** argv);

// The Tcl word for s: double-quoted, with a backslash before " $ [ and \.
std::string TclQuote(const std::string& s);
