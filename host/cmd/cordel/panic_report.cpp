/*
 * Dump6309PanicState returns at once, printing nothing and leaving the mirror unchanged.
 */
#include "panic_report.h"

void Dump6309PanicState(std::shared_ptr<Rammer> ram) {}
