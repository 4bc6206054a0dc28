// Console commands typed after ~.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/ucommand_lock.h"
#include "core/chan.h"

using UCommandHandler = std::function<void(const std::string& args)>;

// Verb (case-sensitive) to handler; filled during program initialisation.
std::map<std::string, UCommandHandler>& UCommands();
void RegisterUCommand(const std::string& name, UCommandHandler handler);

// Command lines from the keyboard routines to the main loop.
extern std::shared_ptr<core::Chan<std::string>> uCmdChan;
// Runs one command line; returns when its handler returns.
void ExecuteUCommand(const std::string& line);
// Runs a line in a task of its own, one command at a time.
void StartUCommand(const std::string& line);
