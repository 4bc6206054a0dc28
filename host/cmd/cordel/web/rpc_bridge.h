// The HTTP bridge to board verbs ("/pico_rpc" and every path below it).
#pragma once

#include "web/request_client.h"
#include "web/web_http.h"

// A verb that waits (the pauses of a key burst, the board's reply) stops at
// its next wait once client has gone.
HttpResponse serveRodeRov(const HttpRequest& req, const RequestClient& client = {});
