// The readline keyboard routine: lines edited locally, with history.
#pragma once

#include "key_codes.h"

// Runs until the program ends.
void ReadlineInkeyRoutine(KeyChanPtr inkey);
