// Pre-loading memory images named on the command line.
#pragma once

#include <string>
#include <vector>

#include "link/active_wire.h"

void PreUploadArgs(const std::vector<std::string>& args, ToPico& toPico);
