/*
 * TextDaemon has an empty body: a call returns at once.
 */
#include "text_daemon.h"

void TextDaemon() {}
