// Board labels, label selectors, and the board scan.
#pragma once

// Replaces a label selector in WIRE by the one matching device; ends the
// program with status 1 when none or several match.
void ResolveWireFlag();
// The just-scan mode.
void RunJustScan();
