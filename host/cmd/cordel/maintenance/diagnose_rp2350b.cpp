#include "maintenance/diagnose_rp2350b.h"

void RunJustDiagnoseRP2350B(bool explicitWire) {}
