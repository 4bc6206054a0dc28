// The text-screen daemon: prints the 32x16 VDG text screen on the terminal
// whenever it changes, with vdg_text.
#pragma once

#include <string>
#include <utility>

inline constexpr int TextScreenCheckIntervalMS = 100;

// The 512 characters at SAM $0400-$05FF, or empty in a graphics mode.
std::string ScanTextContents();
// The scan, and whether it differs from the last one (which it replaces).
std::pair<std::string, bool> ScanTextUpdate();
// Prints a changed text screen in one write.
void TextTick();
// Returns at once without vdg_text; else ticks forever.
void TextDaemon();
