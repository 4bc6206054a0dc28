/*
 * WebServer takes its configuration by value and returns at once.
 */
#include "web_server.h"

void WebServer(WebConsoleConfig config) {}
