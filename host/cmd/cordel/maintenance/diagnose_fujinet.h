// The FujiNet hat diagnosis.
#pragma once

void RunJustDiagnoseFujinet(bool explicitWire);
