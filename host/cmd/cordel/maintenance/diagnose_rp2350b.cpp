/*
 * Restarts a board to its Tcl prompt, reads its label and raw report over one connection, and
 * restarts it again before judging. The parsed report and the label feed the inference, and the
 * rules turn both into findings; a board passes when these list no problem. The restart helper
 * also serves the FujiNet diagnosis.
 */
#include "maintenance/diagnose_rp2350b.h"

#include <thread>

#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "link/labels.h"
#include "link/roderov.h"
#include "maintenance/board_text.h"
#include "maintenance/connect_kit.h"
#include "maintenance/diagnosis_kit.h"
#include "maintenance/just_modes.h"
#include "maintenance/rp2350b_analysis.h"
#include "maintenance/rp2350b_verdict.h"

namespace {

using namespace std::chrono_literals;
using core::Format;

const char* const kTag = "diagnose-rp2350b";

// The flash label line of a get-label reply: its first line beginning "p=1,".
std::string LabelLine(const std::string& data) {
  for (const auto& line : core::Split(TrimLabelTail(data), '\n')) {
    if (core::StartsWith(line, "p=1,")) return core::Trim(line);
  }
  return "";
}

}  // namespace

void rpRestartQuiet(const std::string& dev, uint32_t bootMode) {
  WireOverride wire(dev);
  JustConnection c = justConnect(kTag);
  // The board may restart before it answers: the reply does not matter.
  (void)RodeRovCall(*c.toPico, kVerbRestart, BootModeData(bootMode), oneShotReplyTimeout(kRestartTimeout));
  // The disconnect is handed on here, which is why no ReleaseOnExit guards this connection.
  // Whatever the reconnect does to WIRE is undone when the override goes out of scope.
  reconnectWireAfterReboot(kTag, c.disconnect);
}

RpLabelAndRaw rpQueryLabelAndRaw(const std::string& dev) {
  WireOverride wire(dev);
  JustConnection c = justConnect(kTag);
  ReleaseOnExit release{c};

  RpLabelAndRaw out;
  auto [resp, err] = RodeRovCall(*c.toPico, kVerbGetLabel, {}, oneShotReplyTimeout(kGetLabelDiagnoseTimeout));
  // A failed label call is no error of the query: the label stays empty and the raw report is
  // still fetched.
  if (!err && resp.Status == 0) out.label = LabelLine(std::string(resp.Data.begin(), resp.Data.end()));
  TclReport raw = injectTclReport(*c.toPico, "rp2350b raw", kInjectBoardDiagTimeout);
  out.report = std::move(raw.report);
  out.err = std::move(raw.err);
  return out;
}

bool diagnoseOneRP2350B(const std::string& dev) {
  PrintBoardText(2, Format("=== Probing RP2350B on %s ===\n", dev));
  rpRestartQuiet(dev, kBootModeTclPrompt);
  std::this_thread::sleep_for(1500ms);
  RpLabelAndRaw q = rpQueryLabelAndRaw(dev);
  // Comes before the report is examined, so the failing path below gets the second restart too.
  rpRestartQuiet(dev, kBootModeTclPrompt);

  if (q.err || q.report.find("META fw=") == std::string::npos) {
    std::string out =
        Format("ERROR: failed to run 'rp2350b raw' on %s (does this board have current v5 firmware?)\n", dev);
    // Looked at before q.err, because a refused command can set both: the board's words stay in
    // the report beside the status error, and the hint says more.
    if (q.report.find("unknown command") != std::string::npos ||
        q.report.find("invalid command name") != std::string::npos) {
      out += "  Hint: reflash the board with 'make vexa42m' or 'make brontil7q' so it has the 'rp2350b' Tcl command.\n";
    } else if (q.err) {
      out += Format("  %v\n", q.err);
    }
    PrintBoardText(1, out);
    return false;
  }

  rpDiagReport r = parseRpReport(q.report);
  rpInference inf = inferRpBoard(r, q.label);
  rpFindings f = rpApplyRules(r, inf);
  PrintBoardText(1, rpHeaderAndTable(dev, r, inf) + rpVerdictBlock(inf, f));
  return f.problems.empty();
}

void RunJustDiagnoseRP2350B(bool explicitWire) {
  runDiagnosisOverBoards("just-diagnose-rp2350b", explicitWire, diagnoseOneRP2350B);
}
