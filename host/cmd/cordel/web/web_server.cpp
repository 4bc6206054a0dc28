#include "web/web_server.h"

void WebServer(WebConsoleConfig config) {}
