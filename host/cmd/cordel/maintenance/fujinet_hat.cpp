#include "maintenance/fujinet_hat.h"

void RunJustColdInitFujinetEsp32Devkitc(const std::string& ssidAndPass, bool explicitWire, const std::string& esp32Wire) {}
