// The guest CPU panic report.
#pragma once

#include <memory>

#include "ram.h"

void Dump6309PanicState(std::shared_ptr<Rammer> ram);
