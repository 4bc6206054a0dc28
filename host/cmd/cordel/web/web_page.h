// The web console's page, embedded at build time from host/web/index.html.
#pragma once

#include <string_view>

std::string_view WebPageHtml();
