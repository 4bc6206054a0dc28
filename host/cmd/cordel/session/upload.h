// The upload pre-step: the files of just-upload staged in a temporary
// directory that becomes /pc, and the just-inject command that installs them.
#pragma once

#include <string>

// The upload pre-step's temporary directory, empty when there is none.
extern std::string tmpDirToClean;

// Stages the files and sets PC_DIR and JUST_INJECT; a failure is fatal. Every
// exit from here on, a signal's included, removes the directory.
void UploadPreStep();

// Removes the upload directory, if any, once.
void RemoveUploadDir();

// The Tcl word for s: double-quoted, with a backslash before " $ [ and \.
std::string TclQuote(const std::string& s);
