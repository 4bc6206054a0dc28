#include "web_server.h"

void WebServer(WebConsoleConfig config) {}
uint8_t KeystrokeValue(uint32_t flags, const std::string& key) { return 0; }
