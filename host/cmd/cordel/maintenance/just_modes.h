// The simplest one-shot modes: ping, generic action, restart, boot-pak, labels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"

void RunJustPing(uint32_t value);
void RunJustAction(const std::string& verb);
// Ends the program when shouldExit, else returns.
void RunJustRestart(uint32_t bootMode, bool shouldExit);
// Ends the program when shouldExit, else returns.
void RunBootPak(const std::string& path, const std::vector<std::string>& args, int flags, bool shouldExit);
void RunJustGetLabel();
void RunJustSetLabel(const std::string& label);

// The restart verb's Data: the boot mode, big-endian.
core::Bytes BootModeData(uint32_t mode);
// The boot-pak verb's Data: each argument followed by one 0 byte.
core::Bytes BootPakArgBlock(const std::vector<std::string>& args);
