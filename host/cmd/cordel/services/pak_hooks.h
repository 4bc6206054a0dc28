// Pak boot hooks: before and after the boot.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "services/pak.h"

struct PakHooks {};

core::Result<PakHooks> ParsePakHooks(PakMount& pak, const std::vector<std::string>& args);
void ApplyPreBootHooks(PakMount& pak, const PakHooks& hooks);
// Starts the post-boot task when there is a program to load or text to type.
void StartPostBootHooks(PakMount& pak, const PakHooks& hooks);
