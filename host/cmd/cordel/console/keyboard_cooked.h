// The cooked keyboard routine: whole lines from standard input.
#pragma once

#include "console/key_codes.h"

// True when standard input is a character device.
bool isStdinTTY();
// Runs until the end of input.
void CookedInkeyRoutine(KeyChanPtr inkey);
