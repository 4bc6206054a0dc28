// Cold-init of a board in BOOTSEL mode: flash, label, reformat, smoke test,
// launch. Also the quoting of one Tcl word for lines injected at its prompt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "link/rpc_record.h"
#include "maintenance/found_file.h"

void RunJustColdInitBrontil7q(const std::string& id, bool explicitWire);
void RunJustColdInitVexa42m(const std::string& id, bool explicitWire);

// One board model's cold-init.
struct ColdInitModel {
  const char* mode;     // prefix of every line
  const char* family;   // b=
  const char* version;  // v=
  const char* image;    // firmware image file name
  const char* target;   // build target named in the hint
};
extern const ColdInitModel kColdInitBrontil7q;
extern const ColdInitModel kColdInitVexa42m;

[[noreturn]] void runJustColdInitBoard(const ColdInitModel& m, const std::string& rawId, bool explicitWire);

// The image to copy, read once: its path and the bytes the volume gets.
struct BoardUf2 {
  std::string path;
  core::Bytes image;
};

// What the safety checks settle before a board is touched.
struct ColdInitPlan {
  std::string id, label;
  BoardUf2 image;
};
// The safety checks in order; the error is the whole failure line (no line end).
core::Result<ColdInitPlan> coldInitChecks(const ColdInitModel& m, const std::string& rawId, bool explicitWire,
                                          const std::string& wire);

std::string coldInitLabel(const std::string& family, const std::string& version, const std::string& id);

// The image to copy, checked to be a UF2 image. uf2Path is the uf2 option;
// exeDir the directory of the program's own executable, when known. Relative
// candidates are relative to the working directory.
// A candidate missing when looked at is as absent; one another user could
// change is passed over; the one taken is read through the walk that held it.
core::Result<BoardUf2> findDefaultBoardUf2(const std::string& image, const std::string& target,
                                           const PassedOver& passedOver);
core::Result<BoardUf2> findDefaultBoardUf2In(const std::string& image, const std::string& target,
                                             const std::string& uf2Path, const std::optional<std::string>& exeDir,
                                             const PassedOver& passedOver = {});

// The directory of the running executable, when it can be read.
std::optional<std::string> ownExecutableDir();

// Mounted BOOTSEL volumes; root prefixes every pattern (empty in the program).
std::vector<std::string> findLinuxBootselMounts();
std::vector<std::string> findLinuxBootselMountsUnder(const std::string& root, const std::string& user);

// The board's answers that the steps judge.
bool labelReadbackMatches(const core::Bytes& data, const std::string& label);
bool tclLabelIdMatches(const RpcResponse& resp, const core::Error& err, const std::string& id);
// A launch line leaves the prompt with "bye": the board may answer TCL_BYE.
bool tclLaunchAccepted(const RpcResponse& resp, const core::Error& err);
bool eClockPresent(const RpcResponse& resp, const core::Error& err);

// text as one double-quoted Tcl word; control bytes become backslash escapes
// so a line end inside cannot end the command.
std::string tclEscapeArg(const std::string& text);
