#include "screen/text_daemon.h"

void TextDaemon() {}
