// Terminal settings through the stty program.
#pragma once

#include <functional>

// Saves the current settings (stty -g, and through the terminal calls) so
// that RestoreSttyState can put them back.
void SaveSttyState();
// Keys one at a time, unechoed; -isig too with PASS_CTRL_C.
void SetSttyCbreak();
// Cooked lines with ^C and ^] as extra line ends.
void SetSttyCookedPassCtrlC();
// Puts back the saved settings, at most once per switch; with the terminal
// calls when stty cannot be started.
void RestoreSttyState();
// A stop: runs stop (which returns once cordel runs again, or at once when no
// stop happens) with no stty running or starting and, with restore, the saved
// settings on the terminal; the switch is kept in mind for ResumeSttyState.
void SuspendSttyState(bool restore, const std::function<void()>& stop);
// On every resume: the switch made (again) when one was made, cordel is in
// the terminal's foreground and no exit has begun.
void ResumeSttyState();
