// RAM and cycle grabs, and the number reader of the grab options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// "$3FF" is hexadecimal; otherwise an optionally signed integer whose prefix
// ("0x", "0o" or a leading 0, "0b") gives its base. Blanks around it are
// ignored; empty or unreadable text gives nothing.
std::optional<int64_t> parseNum(std::string_view text);

// The largest RAM image a board may report: a bigger Size is refused.
inline constexpr int64_t kMaxRamImage = 16 << 20;

void RunJustGetRam(const std::string& filename);
void RunJustGetCycles();
