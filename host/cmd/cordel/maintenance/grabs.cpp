#include "maintenance/grabs.h"

void RunJustGetRam(const std::string& filename) {}
void RunJustGetCycles() {}
