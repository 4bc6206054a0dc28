#include "maintenance/cold_init.h"

void RunJustColdInitBrontil7q(const std::string& id, bool explicitWire) {}
void RunJustColdInitVexa42m(const std::string& id, bool explicitWire) {}
