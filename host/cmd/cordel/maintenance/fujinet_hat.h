// Set-up of a FujiNet ESP32-DevKitC hat.
#pragma once

#include <string>

void RunJustColdInitFujinetEsp32Devkitc(const std::string& ssidAndPass, bool explicitWire, const std::string& esp32Wire);
