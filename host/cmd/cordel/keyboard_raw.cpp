/*
 * InkeyRoutine returns at once and puts nothing on inkey.
 */
#include "keyboard_raw.h"

void InkeyRoutine(KeyChanPtr inkey) {}
