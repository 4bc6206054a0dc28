#include "services/pak_hooks.h"

core::Result<PakHooks> ParsePakHooks(PakMount& pak, const std::vector<std::string>& args) { return PakHooks{}; }
void ApplyPreBootHooks(PakMount& pak, const PakHooks& hooks) {}
void StartPostBootHooks(PakMount& pak, const PakHooks& hooks) {}
