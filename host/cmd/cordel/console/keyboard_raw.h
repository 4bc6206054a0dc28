// The raw keyboard routine: keys one at a time from the terminal.
#pragma once

#include "console/key_codes.h"

// Runs until the program ends.
void InkeyRoutine(KeyChanPtr inkey);

// The routine's work on a queue of raw bytes from the terminal; returns when
// raw is closed and drained (InkeyRoutine then waits for ever).
void RunRawKeys(KeyChan& raw, KeyChan& inkey);
