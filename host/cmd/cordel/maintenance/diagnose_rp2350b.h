// The RP2350B 48-GPIO diagnosis: the board's "rp2350b raw" report, fetched
// between two restarts to the Tcl prompt, parsed, judged and printed.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"

// The one-shot mode; never returns.
void RunJustDiagnoseRP2350B(bool explicitWire);

// One board: true for PASS.
bool diagnoseOneRP2350B(const std::string& dev);

// Restarts the board on dev into bootMode and waits for its serial device to
// come back. Prints nothing and reports nothing; WIRE is left as it was.
void rpRestartQuiet(const std::string& dev, uint32_t bootMode);

struct RpLabelAndRaw {
  std::string label;   // the label line, or empty
  std::string report;  // the "rp2350b raw" text
  core::Error err;
};
RpLabelAndRaw rpQueryLabelAndRaw(const std::string& dev);
