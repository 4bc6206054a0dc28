// Browser input: the key names the page sends, as console key codes.
#pragma once

#include <cstdint>
#include <string>

// The console key code of a browser key (0: no key).
uint8_t KeystrokeValue(uint32_t flags, const std::string& key);
