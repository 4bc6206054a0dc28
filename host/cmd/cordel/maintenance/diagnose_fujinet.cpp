#include "maintenance/diagnose_fujinet.h"

void RunJustDiagnoseFujinet(bool explicitWire) {}
