// The raw keyboard routine: keys one at a time from the terminal.
#pragma once

#include "key_codes.h"

// Runs until the program ends.
void InkeyRoutine(KeyChanPtr inkey);
