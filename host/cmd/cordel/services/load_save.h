// The ~load and ~save console commands: BASIC programs between host files and
// the guest's Color BASIC, through board RAM.
#pragma once

#include <string>

#include "core/error.h"

// Lays a program file into BASIC's program area and sets BASIC's pointers as
// if it had been typed in. Every failure is returned, for the caller to show.
core::Error ExecuteLoadCommand(const std::string& argument);
// Writes the program in memory as a listing (".txt") or a tokenized image.
core::Error ExecuteSaveCommand(const std::string& argument);

// The console handlers: run the command, print a failure as "\r*** %v\r\n".
void handleLoadCommand(const std::string& argument);
void handleSaveCommand(const std::string& argument);
