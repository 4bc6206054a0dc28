// RAM and cycle grabs.
#pragma once

#include <string>

void RunJustGetRam(const std::string& filename);
void RunJustGetCycles();
