// Cold-init of a board in BOOTSEL mode.
#pragma once

#include <string>

void RunJustColdInitBrontil7q(const std::string& id, bool explicitWire);
void RunJustColdInitVexa42m(const std::string& id, bool explicitWire);
