// The home page: the embedded page with the console's title, served as a
// file so that conditional and range requests work.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "web/web_http.h"
#include "web/web_config.h"

std::string HtmlEscape(std::string_view s);
// The page with its first "<title>Console</title>" naming title instead.
std::string PageWithTitle(std::string_view page, const std::string& title);

// Answers req with content as the file name modified at modtime: the
// content type from the name, Last-Modified, If-Modified-Since,
// If-Unmodified-Since, If-Range and single byte ranges.
HttpResponse ServeContent(const HttpRequest& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                          std::string content);

HttpResponse serveHome(const WebConsoleConfig& config, const HttpRequest& req);
