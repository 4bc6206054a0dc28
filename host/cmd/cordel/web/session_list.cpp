#include "web/session_list.h"

void RunJustListSessions() {}
