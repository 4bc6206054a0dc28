#include "maintenance/reflash.h"

void RunJustReflash(const std::string& uf2Path) {}
