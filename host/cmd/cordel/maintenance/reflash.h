// Reflash over BOOTSEL.
#pragma once

#include <string>

void RunJustReflash(const std::string& uf2Path);
