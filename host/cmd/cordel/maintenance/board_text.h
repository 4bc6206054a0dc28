// Text that came from the board, made safe for the user's terminal.
#pragma once

#include <string>
#include <string_view>

// C0 control bytes other than line feed and tab shown as ^X, so a report
// cannot drive the terminal.
std::string ShowBoardText(std::string_view s);

// Writes s to fd through ShowBoardText.
void PrintBoardText(int fd, std::string_view s);
