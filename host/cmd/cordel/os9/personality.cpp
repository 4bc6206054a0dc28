#include "os9/personality.h"

#include "base/panic.h"

// OS-9 events are only expected once an OS-9 personality is installed.
Os9EventText Plain::FormatCall(uint8_t, const Os9ApiCall*, EventDatas) { Panicf("%v", "Plain: FormatCall"); }
Os9EventText Plain::FormatReturn(uint8_t, const Os9ApiCall*, EventDatas) { Panicf("%v", "Plain: FormatReturn"); }
