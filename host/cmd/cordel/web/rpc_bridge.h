// The HTTP bridge to board verbs ("/pico_rpc" and every path below it).
#pragma once

#include "web/web_http.h"

HttpResponse serveRodeRov(const HttpRequest& req);
