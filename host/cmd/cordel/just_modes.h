// The simplest one-shot modes: ping, generic action, restart, boot-pak, labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

void RunJustPing(uint32_t value);
void RunJustAction(const std::string& verb);
// Ends the program when shouldExit, else returns.
void RunJustRestart(uint32_t bootMode, bool shouldExit);
// Ends the program when shouldExit, else returns.
void RunBootPak(const std::string& path, const std::vector<std::string>& args, int flags, bool shouldExit);
void RunJustGetLabel();
void RunJustSetLabel(const std::string& label);
