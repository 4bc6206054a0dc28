/*
 * Fetches the hat's Tcl report from a board, cuts it to its start marker, judges it and prints the
 * verdict. A first run without a usable report gets one more try after a restart to the Tcl
 * prompt. Each run opens and releases its own connection, so none of them is still held when the
 * restart makes its own contact.
 */
#include "maintenance/diagnose_fujinet.h"

#include <thread>

#include "core/format.h"
#include "link/roderov.h"
#include "maintenance/board_text.h"
#include "maintenance/connect_kit.h"
#include "maintenance/diagnose_rp2350b.h"
#include "maintenance/diagnosis_kit.h"
#include "maintenance/fujinet_report.h"

namespace {

using namespace std::chrono_literals;

// A call without an error is not enough: text lacking the start marker must not reach the judge.
bool Usable(const std::pair<std::string, core::Error>& run) {
  return !run.second && run.first.find(kFujinetReportStart) != std::string::npos;
}

}  // namespace

std::pair<std::string, core::Error> runFujinetDiagInject(const std::string& dev) {
  WireOverride wire(dev);
  JustConnection c = justConnect("diagnose-fujinet");
  ReleaseOnExit release{c};
  TclReport r = injectTclReport(*c.toPico, "fujinet diag", kInjectHatDiagTimeout);
  return {std::move(r.report), std::move(r.err)};
}

bool diagnoseOneFujinet(const std::string& dev) {
  PrintBoardText(1, core::Format("=== Host Board: %s ===\n", dev));
  auto run = runFujinetDiagInject(dev);
  if (!Usable(run)) {
    rpRestartQuiet(dev, kBootModeTclPrompt);
    std::this_thread::sleep_for(1500ms);
    run = runFujinetDiagInject(dev);
  }
  std::string report = run.first;
  // Text without the marker is kept whole, so a failed run still shows what the board answered.
  if (size_t at = report.find(kFujinetReportStart); at != std::string::npos) report.erase(0, at);
  if (!report.empty()) PrintBoardLines(1, report);

  fnFindings f;
  if (Usable(run)) {
    f = judgeFujinetReport(report);
  } else {
    f.problems.push_back("cordel failed to run 'fujinet diag' on the host board");
  }
  PrintBoardText(1, fujinetVerdictBlock(f));
  return f.problems.empty();
}

void RunJustDiagnoseFujinet(bool explicitWire) {
  runDiagnosisOverBoards("just-diagnose-fujinet", explicitWire, diagnoseOneFujinet);
}
