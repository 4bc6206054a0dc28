/*
 * Carries the parts the board diagnoses have in common: pointing the global WIRE at one board for
 * a while, running one Tcl line there, and looping over the boards. The loop turns the single
 * verdicts into the exit status, so it does not return to its caller.
 */
#include "maintenance/diagnosis_kit.h"

#include <vector>

#include "base/options.h"
#include "core/exit.h"
#include "core/format.h"
#include "link/labels.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"

WireOverride::WireOverride(const std::string& dev) : saved_(WIRE) { WIRE = dev; }
WireOverride::~WireOverride() { WIRE = saved_; }

TclReport injectTclReport(ToPico& ch, const std::string& tcl, std::chrono::milliseconds shipped) {
  auto [resp, err] = RodeRovCall(ch, kVerbInject, core::Bytes(tcl.begin(), tcl.end()), oneShotReplyTimeout(shipped));
  if (err) return {"", err};
  TclReport out;
  out.report = resp.Data.empty() ? resp.Message : std::string(resp.Data.begin(), resp.Data.end());
  // The report stays filled beside this error, so callers can search the board's own words for the
  // cause.
  if (resp.Status != 0) out.err = core::Errorf("%s returned status=%d: %s", tcl, resp.Status, out.report);
  return out;
}

std::vector<std::string> diagnosisBoards(const std::string& tag, bool explicitWire) {
  if (explicitWire) return {WIRE};
  std::vector<std::string> candidates = discoverCandidateWires();
  if (candidates.empty()) return {WIRE};
  std::vector<std::string> boards;
  for (const auto& dev : candidates) {
    // A candidate that fails the label probe is dropped without a message.
    if (probeWireLabel(dev, kProbeTimeout).ok()) boards.push_back(dev);
  }
  if (boards.empty()) {
    core::WriteAll(2, core::Format("%s: no unlocked RP2350B board found on USB (is cordel already open on it?)\n", tag));
    core::Exit(1);
  }
  return boards;
}

void runDiagnosisOverBoards(const std::string& tag, bool explicitWire,
                            const std::function<bool(const std::string&)>& one) {
  bool allPassed = true;
  bool first = true;
  for (const auto& dev : diagnosisBoards(tag, explicitWire)) {
    if (!first) core::WriteAll(1, "\n");
    first = false;
    // A failing board does not stop the loop; it only turns the final status to 1.
    if (!one(dev)) allPassed = false;
  }
  core::Exit(allPassed ? 0 : 1);
}
