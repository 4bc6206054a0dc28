/*
 * Sends a command to the board, checks the answer and prints the outcome, each run over a
 * connection of its own from justConnect. Apart from the ping, requests go through Call, and
 * reportCallFailure decides whether the answer counts as a failure. Ping, the generic action and
 * the label runs end the process themselves. Restart and boot-pak only build their request and
 * leave the rest to RestartingCall, which can also return so that the program goes on.
 */
#include "maintenance/just_modes.h"

#include <thread>

#include "maintenance/connect_kit.h"
#include "core/exit.h"
#include "link/label_cache.h"
#include "link/labels.h"
#include "base/logging.h"
#include "base/panic.h"
#include "link/roderov.h"

namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kJustActionTimeout = 5s;

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

// Applies oneShotReplyTimeout itself, so callers pass the plain constant and must not convert it
// first.
std::pair<RpcResponse, core::Error> Call(ToPico& ch, RpcRequest req, std::chrono::milliseconds shipped) {
  return RodeRovCallReq(ch, std::move(req), oneShotReplyTimeout(shipped));
}

std::pair<RpcResponse, core::Error> CallVerb(ToPico& ch, const std::string& verb, core::Bytes data,
                                             std::chrono::milliseconds shipped) {
  RpcRequest req;
  req.Method = verb;
  req.Data = std::move(data);
  return Call(ch, std::move(req), shipped);
}

// Before a restart that start-up goes on from: learn the label while the
// board is still there. A failure only leaves the cache empty.
void CacheLabelBeforeRestart(ToPico& ch) {
  auto [resp, err] = CallVerb(ch, kVerbGetLabel, {}, kGetLabelStartupTimeout);
  if (!err && resp.Status == 0) setBoardLabel(Text(resp.Data));
}

// A call that restarts the firmware, then its outcome: ends the program when
// shouldExit, else returns with the wire free for the console.
void RestartingCall(const std::string& tag, RpcRequest req, std::chrono::milliseconds shipped, bool shouldExit,
                    const std::string& okLine) {
  JustConnection c = justConnect(tag);
  if (!shouldExit) CacheLabelBeforeRestart(*c.toPico);
  auto [resp, err] = Call(*c.toPico, std::move(req), shipped);
  // Without shouldExit a failure also returns normally, so the caller cannot tell it from success;
  // only the connection is given up first.
  if (reportCallFailure(tag, resp, err)) {
    if (shouldExit) core::Exit(1);
    c.disconnect();
    return;
  }
  // The disconnect function is handed over here, not called. The success line waits until this
  // returns, so it is not printed on the mere acceptance of the request.
  reconnectWireAfterReboot(tag, c.disconnect);
  core::WriteAll(1, okLine);
  if (shouldExit) core::Exit(0);
}

}  // namespace

// The casts keep the low 8 bits of each shift, so the result does not depend on the host's byte
// order: 0x01020304 gives 01 02 03 04.
core::Bytes BootModeData(uint32_t mode) {
  return {static_cast<uint8_t>(mode >> 24), static_cast<uint8_t>(mode >> 16), static_cast<uint8_t>(mode >> 8),
          static_cast<uint8_t>(mode)};
}

// {"-a", "b"} gives 2D 61 00 62 00. An empty argument still leaves its 0 byte, and no arguments
// give an empty block. An argument must not contain a 0 byte, which would look like the end of it.
core::Bytes BootPakArgBlock(const std::vector<std::string>& args) {
  core::Bytes out;
  for (const auto& a : args) {
    out.insert(out.end(), a.begin(), a.end());
    out.push_back(0);
  }
  return out;
}

void RunJustPing(uint32_t value) {
  JustConnection c = justConnect("just-ping");
  // The ping yields just an error and no response, so reportCallFailure is not used here.
  if (auto err = RodeRovPing(*c.toPico, value, oneShotReplyTimeout(kPingTimeout))) {
    core::WriteAll(2, Format("just-ping: FAIL: %v\n", err));
    core::Exit(1);
  }
  std::this_thread::sleep_for(1s);
  core::WriteAll(1, Format("just-ping: OK (value=%d)\n", value));
  core::Exit(0);
}

void RunJustAction(const std::string& verb) {
  const std::string tag = "just-" + verb;
  JustConnection c = justConnect(tag);
  auto [resp, err] = CallVerb(*c.toPico, verb, {}, kJustActionTimeout);
  if (reportCallFailure(tag, resp, err)) core::Exit(1);
  c.disconnect();
  // This path sends no boot mode and does not call reconnectWireAfterReboot as RunJustRestart
  // does; a fixed pause after disconnecting stands in its place.
  if (verb == kVerbRestart) std::this_thread::sleep_for(3s);
  core::WriteAll(1, Format("%s: OK\n", tag));
  core::Exit(0);
}

void RunJustRestart(uint32_t bootMode, bool shouldExit) {
  const std::string tag = "just-restart";
  RpcRequest req;
  req.Method = kVerbRestart;
  req.Data = BootModeData(bootMode);
  // The success line is formatted up front, but RestartingCall prints it only once the restart has
  // gone through.
  RestartingCall(tag, std::move(req), kRestartTimeout, shouldExit, Format("%s: OK\n", tag));
}

void RunBootPak(const std::string& path, const std::vector<std::string>& args, int flags, bool shouldExit) {
  const std::string tag = "boot-pak";
  RpcRequest req;
  req.Method = kVerbBootPak;
  req.Path = path;
  req.Flags = flags;
  req.Data = BootPakArgBlock(args);
  RestartingCall(tag, std::move(req), kBootPakTimeout, shouldExit, Format("%s: OK (%s)\n", tag, path));
}

void RunJustGetLabel() {
  const std::string tag = "just-get-label";
  JustConnection c = justConnect(tag);
  auto [resp, err] = CallVerb(*c.toPico, kVerbGetLabel, {}, kGetLabelTimeout);
  if (reportCallFailure(tag, resp, err)) core::Exit(1);
  std::string label = Text(resp.Data);
  setBoardLabel(label);
  core::WriteAll(1, label + "\n");
  core::Exit(0);
}

void RunJustSetLabel(const std::string& label) {
  const std::string tag = "just-set-label";
  // Checked before justConnect, so the label is judged before the board is involved.
  if (auto err = ValidateLabelString(label)) Fatalf("%s: %v", tag, err);
  JustConnection c = justConnect(tag);
  auto [resp, err] = CallVerb(*c.toPico, kVerbSetLabel, core::Bytes(label.begin(), label.end()), kSetLabelTimeout);
  if (reportCallFailure(tag, resp, err)) core::Exit(1);
  std::string back = Text(resp.Data);
  // Status 0 is not enough: the reply's Data must match the label byte for byte, or the run fails.
  if (back != label) {
    core::WriteAll(2, Format("%s: FAIL: readback %q != %q\n", tag, back, label));
    core::Exit(1);
  }
  core::WriteAll(1, Format("%s: OK (%s)\n", tag, back));
  core::Exit(0);
}
