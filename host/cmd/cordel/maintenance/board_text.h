// Text that came from the board, made safe for the user's terminal.
#pragma once

#include <string>
#include <string_view>

// s as core::ShowOutside shows it, but with its line ends (LF, and CR LF as
// a pair) and tabs kept, so a report still reads as lines and columns.
std::string ShowBoardText(std::string_view s);

// Writes s to fd through ShowBoardText.
void PrintBoardText(int fd, std::string_view s);

// Writes s to fd through ShowBoardText, then a line end unless s ends with one.
void PrintBoardLines(int fd, std::string_view s);
