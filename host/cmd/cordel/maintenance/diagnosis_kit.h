// What the board diagnoses share: one board contact on a given device, the
// report of one Tcl line, and the run over every board found.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/error.h"
#include "link/active_wire.h"
#include "maintenance/connect_kit.h"

// Sets WIRE to dev for one board contact; the old value comes back on every
// way out, undoing what a reconnect changed on the way.
class WireOverride {
 public:
  explicit WireOverride(const std::string& dev);
  ~WireOverride();
  WireOverride(const WireOverride&) = delete;
  WireOverride& operator=(const WireOverride&) = delete;

 private:
  std::string saved_;
};

// Releases a one-shot connection on every way out.
struct ReleaseOnExit {
  JustConnection& c;
  ~ReleaseOnExit() { c.disconnect(); }
};

struct TclReport {
  std::string report;  // the reply's Data, or its Message when Data is empty
  core::Error err;     // a call error (report empty), or a non-zero status
};

// Runs one Tcl line through "inject".
TclReport injectTclReport(ToPico& ch, const std::string& tcl, std::chrono::milliseconds shipped);

// The boards to diagnose: WIRE alone when it was given, else every candidate
// that answers the label probe (WIRE when there are no candidates). Ends the
// program with status 1 when no candidate answers.
std::vector<std::string> diagnosisBoards(const std::string& tag, bool explicitWire);

// Diagnoses each board with one, an empty line between two boards, and ends
// the program: status 0 when every board passed.
[[noreturn]] void runDiagnosisOverBoards(const std::string& tag, bool explicitWire,
                                         const std::function<bool(const std::string&)>& one);
