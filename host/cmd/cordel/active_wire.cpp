#include "active_wire.h"

void CloseActiveWire() {}
