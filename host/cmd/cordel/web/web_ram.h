// RAM dumps of the mirror: "/ram", "/ram.bin" and "/ram.hex".
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "web/request_client.h"
#include "web/web_http.h"

// Decimal, "0x" or "$" hexadecimal, else hexadecimal; cut to 32 bits.
std::pair<uint32_t, bool> parseUintParam(std::string_view s);

// "live" or "sync" is exactly "1": the dump first refreshes from the board.
bool ramRefreshRequested(const QueryParams& q);

// The dump layout: offsets from start, hex bytes, ASCII and VDG columns.
std::string FormatRamDump(std::span<const uint8_t> bytes, uint64_t start);

// A refresh from the board stops at its next wait once client has gone.
HttpResponse serveRam(const HttpRequest& req, const RequestClient& client = {});
