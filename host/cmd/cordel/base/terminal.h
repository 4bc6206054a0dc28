// Terminal settings through the stty program.
#pragma once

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
// Before a stop: the saved settings back on the terminal, the switch kept in
// mind for ResumeSttyState.
void SuspendSttyState();
// After a stop: the switch made again, once cordel is in the terminal's
// foreground and no exit has begun.
void ResumeSttyState();
