/*
 * Defines the session-listing mode's entry point with an empty body.
 */
#include "session_list.h"

void RunJustListSessions() {}
