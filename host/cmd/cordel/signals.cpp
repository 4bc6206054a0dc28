/*
 * Defines StartSignalTask with an empty body, so calling it changes nothing.
 */
#include "signals.h"

void StartSignalTask() {}
