/*
 * Returns at once and leaves the key channel untouched.
 */
#include "readline.h"

void ReadlineInkeyRoutine(KeyChanPtr inkey) {}
