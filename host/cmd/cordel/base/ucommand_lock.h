// The console-command lock: held while a ~ command runs, and by any other
// task that runs a command's work, so that the two never interleave.
#pragma once

#include <mutex>

inline std::mutex uCmdMu;
