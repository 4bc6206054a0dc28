#include "web/browser_input.h"

uint8_t KeystrokeValue(uint32_t flags, const std::string& key) { return 0; }
