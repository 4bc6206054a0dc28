// The FujiNet hat diagnosis: the board's "fujinet diag" report, printed and
// judged against what sonderbox needs from the hat.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

// The one-shot mode; never returns.
void RunJustDiagnoseFujinet(bool explicitWire);

// One board: prints the report and the verdict on stdout; true for PASS.
bool diagnoseOneFujinet(const std::string& dev);

// One "fujinet diag" run on the board on dev: (report, error).
std::pair<std::string, core::Error> runFujinetDiagInject(const std::string& dev);
