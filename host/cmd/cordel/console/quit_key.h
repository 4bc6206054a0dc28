// The quit key ^] of the three keyboard routines (with pass_ctrl_c).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

inline constexpr uint8_t kQuitKey = 0x1D;

// Restores the terminal, closes the wire, writes the quit line through write
// (standard output when empty) and ends the program with status 0.
[[noreturn]] void QuitWithKey(const std::function<void(std::string_view)>& write = {});
