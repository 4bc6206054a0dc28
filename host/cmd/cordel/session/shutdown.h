// The one-time shutdown shared by the main loop and start-up.
#pragma once

#include <optional>
#include <string>

// Reports r (when given), closes the wire, restores the terminal, dumps the
// RAM mirror and ends with status 13 (0 without r). Runs once.
[[noreturn]] void Shutdown(std::optional<std::string> r);
