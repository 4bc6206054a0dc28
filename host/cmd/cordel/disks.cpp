/*
 * OpenDisks returns at once, with value unread and no image opened.
 */
#include "disks.h"

void OpenDisks(const std::string& value) {}
