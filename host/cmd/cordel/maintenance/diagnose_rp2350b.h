// The RP2350B 48-GPIO diagnosis.
#pragma once

void RunJustDiagnoseRP2350B(bool explicitWire);
