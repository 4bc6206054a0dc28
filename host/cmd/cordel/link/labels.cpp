/*
 * Finds boards by their labels. Candidate serial devices are listed, each is opened and asked for
 * its label in a thread of its own, and the answers are matched against a key=value selector or
 * printed as a scan. The modes at the end act on those results and end the program through
 * core::Exit. Labels come from the device, so they are escaped before they are shown.
 */
#include "link/labels.h"

#include <glob.h>
#include <stdlib.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>

#include "core/strings.h"
#include "link/active_wire.h"
#include "core/chan.h"
#include "core/exit.h"
#include "core/task.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "base/options.h"
#include "link/rpc_record.h"
#include "link/wire_serial.h"

namespace {

std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  // Zeroed so that globfree has a valid structure even when glob finds nothing or fails.
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}


}  // namespace

// Only the tail is cut: a label ending in CR, LF and NUL loses all three, while the same bytes
// further in stay.
std::string TrimLabelTail(std::string s) {
  while (!s.empty() && (s.back() == '\0' || s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Keeps control bytes in a label from reaching the terminal: 0x1b is shown as the four characters
// \x1b. The cut applies to input bytes, so the result can be up to four times kMaxLabelBytes long.
std::string ShownLabel(const std::string& label) {
  std::string out;
  for (unsigned char c : std::string_view(label).substr(0, kMaxLabelBytes)) {
    if (c < 0x20 || c > 0x7E) out += Format("\\x%02x", c);
    else out += static_cast<char>(c);
  }
  return out;
}

core::Error ValidateLabelString(const std::string& label) {
  if (!core::StartsWith(label, "p=1,")) return core::Errorf("Label must begin with %q but is %q", "p=1,", label);
  if (label.size() > kMaxLabelBytes) return core::Errorf("Label is %d bytes, max is %d", label.size(), kMaxLabelBytes);
  for (size_t i = 0; i < label.size(); ++i) {
    auto b = static_cast<uint8_t>(label[i]);
    if (b < 0x20 || b > 0x7E) return core::Errorf("Label contains non-printable ASCII byte 0x%02X at index %d", b, i);
  }
  for (const auto& seg : core::Split(label, ',')) {
    size_t eq = seg.find('=');
    // Each segment needs a key and exactly one equals sign: "=x" and "a=b=c" are refused, but "b="
    // passes because the value is not checked.
    if (eq == std::string::npos || eq == 0 || seg.find('=', eq + 1) != std::string::npos) {
      return core::Errorf("Invalid key=value segment in label: %q", seg);
    }
  }
  return core::Error();
}

bool isLabelSelector(const std::string& wire) {
  if (wire.empty() || core::StartsWith(wire, "exec:") || core::StartsWith(wire, "tcp://") || core::StartsWith(wire, "unix://")) {
    return false;
  }
  // A device path may itself contain an equals sign, so anything with a slash or backslash stays a
  // path.
  if (wire.find('/') != std::string::npos || wire.find('\\') != std::string::npos) return false;
  return wire.find('=') != std::string::npos;
}

// Strict mode turns the first bad clause into an error, as suits a selector typed by the user.
// Otherwise bad clauses are skipped and the result is always ok, so one damaged field does not
// hide the rest of a board's label.
core::Result<std::map<std::string, std::string>> parseLabelKV(const std::string& text, bool strict) {
  std::string t = TrimLabelTail(core::Trim(text));
  std::map<std::string, std::string> kv;
  if (t.empty()) {
    if (strict) return core::Error::New("empty label selector");
    return kv;
  }
  for (std::string clause : core::Split(t, ',')) {
    clause = core::Trim(clause);
    if (clause.empty()) {
      if (strict) return core::Errorf("empty clause in label selector %q", t);
      continue;
    }
    // Splits at the first equals sign, so "a=b=c" gives key a and value "b=c".
    size_t eq = clause.find('=');
    std::string key = eq == std::string::npos ? "" : core::Trim(clause.substr(0, eq));
    std::string value = eq == std::string::npos ? "" : core::Trim(clause.substr(eq + 1));
    if (key.empty() || value.empty()) {
      if (strict) return core::Errorf("invalid label clause %q (expected key=value)", clause);
      continue;
    }
    // When a key is repeated, the last value wins.
    kv[key] = value;
  }
  return kv;
}

// Every selector clause must equal the label's value exactly, and extra label keys are ignored:
// "p=1,b=r2,v=3" matches b=r2 but not b=r. An empty selector matches nothing rather than
// everything.
bool labelMatchesSelector(const std::string& label, const std::map<std::string, std::string>& selector) {
  if (selector.empty()) return false;
  auto parsed = parseLabelKV(label, false);
  for (const auto& [k, v] : selector) {
    auto it = parsed.value().find(k);
    if (it == parsed.value().end() || it->second != v) return false;
  }
  return true;
}

std::vector<std::string> discoverCandidateWires(bool* supported) {
  if (supported) *supported = true;
  // These names go first so that they are the ones kept when a ttyACM path leads to the same
  // device.
  std::vector<std::string> paths = Glob(serialDevDir + "/serial/by-id/usb-Raspberry_Pi_Pico_*-if00");
  for (auto& p : Glob(serialDevDir + "/ttyACM*")) paths.push_back(p);
  std::vector<std::string> kept, real;
  for (const auto& p : paths) {
    char buf[PATH_MAX];
    std::string r = realpath(p.c_str(), buf) ? std::string(buf) : p;
    // Compares resolved paths. A board listed under two names would be probed twice at once and
    // could count as two matches, making its selector ambiguous.
    if (std::find(real.begin(), real.end(), r) != real.end()) continue;
    real.push_back(r);
    kept.push_back(p);
  }
  return kept;
}

core::Result<std::string> probeWireLabel(const std::string& dev, std::chrono::milliseconds timeout) {
  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = dev;
  o.BaudRate = BAUD;
  o.NonExclusive = NONEXCLUSIVE;
  auto opened = OpenSerial(o);
  if (!opened.ok()) return opened.error();
  StreamPtr s = opened.value();
  // Every way out closes the device, waiting at most 2 s for the close.
  struct Closer {
    StreamPtr s;
    ~Closer() { CloseWithin(s, std::chrono::seconds(2)); }
  } closer{s};

  const core::Bytes greeting = Greeting();
  if (auto err = s->Write(greeting.data(), greeting.size())) return err;

  // Shared with the reader, which may still be running when a timeout returns from here. With room
  // for one result, TrySend lets the reader finish even if nobody receives.
  auto result = std::make_shared<core::Chan<core::Result<std::string>>>(1);
  core::Error noReader = core::Go("probe-reader", [s, result] {
    // A label reply is small: a longer frame is noise, started over.
    Deframer deframer(8192, FrameOverflow::Restart);
    bool answered = false;
    const Deframer::OnFrame take = [&](core::Result<core::Bytes> msg) {
      // Other traffic from the board is passed over. The answered check matters because one Feed
      // can deliver several frames before the read loop tests the flag.
      if (answered || !msg.ok() || msg.value().size() < 2 || msg.value()[0] != T_PICO_RPC) return;
      RpcResponse r = DecodeRpcResponse(std::span<const uint8_t>(msg.value()).subspan(1));
      // Skips replies that belong to some other request.
      if (r.Serial != kProbeSerial) return;
      answered = true;
      if (r.Status != 0) {
        result->TrySend(core::Errorf("get-label status=%d %s", r.Status, r.Message));
      } else {
        result->TrySend(TrimLabelTail(std::string(r.Data.begin(), r.Data.end())));
      }
    };
    uint8_t buf[1024];
    while (!answered) {
      auto n = s->Read(buf, sizeof buf);
      if (!n.ok()) {
        result->TrySend(n.error());
        return;
      }
      deframer.Feed(buf, n.value(), take);
    }
  });
  if (noReader) return noReader;

  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  RpcRequest req;
  req.Method = "get-label";
  req.Serial = kProbeSerial;
  core::Bytes msg{T_PICO_RPC};
  core::Bytes body = EncodeRpcRequest(req);
  msg.insert(msg.end(), body.begin(), body.end());
  core::Bytes f = FrameMessage(msg);
  if (auto err = s->Write(f.data(), f.size())) return err;
  // The limit starts after the greeting and the pause, so a silent device takes 100 ms longer than
  // timeout, plus the close.
  auto got = result->RecvFor(timeout);
  if (!got) return core::Error::New("timed out waiting for get-label");
  return *got;
}

namespace {

// One device's outcome. With err unset, an empty label means that the board answered but has no
// label.
struct wireProbeEntry {
  std::string dev;
  std::string label;
  core::Error err;
};

std::vector<wireProbeEntry> ProbeAll(const std::vector<std::string>& devs) {
  // Sized before any thread starts: each probe writes only its own element, and the vector never
  // reallocates under them.
  std::vector<wireProbeEntry> results(devs.size());
  std::vector<std::thread> tasks;
  for (size_t i = 0; i < devs.size(); ++i) {
    results[i].dev = devs[i];
    auto t = core::StartTask("probe", [&, i] {
      auto r = probeWireLabel(devs[i], kProbeTimeout);
      if (r.ok()) results[i].label = r.value();
      else results[i].err = r.error();
    });
    // A device without a probe of its own counts as one that did not answer.
    if (t.ok()) tasks.push_back(std::move(t.value()));
    else results[i].err = t.error();
  }
  // The probes refer to devs and results by reference, so all of them must end before this
  // function returns.
  for (auto& t : tasks) t.join();
  return results;
}

}  // namespace

// Succeeds only on exactly one match. Otherwise the error text lists the boards that matched, or
// every probed device with its label or failure, so the user can correct the selector.
core::Result<ResolvedWire> resolveWireByLabel(const std::string& selector) {
  auto sel = parseLabelKV(selector, true);
  if (!sel.ok()) return core::Errorf("--wire=%q: %w", selector, sel.error());
  auto devs = discoverCandidateWires();
  if (devs.empty()) return core::Errorf("--wire=%q: no candidate serial devices found on %s", selector, "linux");
  auto results = ProbeAll(devs);
  std::vector<const wireProbeEntry*> matches;
  for (const auto& r : results) {
    // A device whose probe failed never matches, even if it is the board that was meant.
    if (!r.err && labelMatchesSelector(r.label, sel.value())) matches.push_back(&r);
  }
  if (matches.size() == 1) return ResolvedWire{matches[0]->dev, matches[0]->label};
  std::string text;
  if (matches.size() > 1) {
    text = Format("--wire=%q: ambiguous selector matched %d boards:", selector, matches.size());
    for (const auto* m : matches) text += Format("\n  %s: %s", m->dev, ShownLabel(m->label));
  } else {
    text = Format("--wire=%q: no attached board matched (probed %d device(s)):", selector, devs.size());
    for (const auto& r : results) {
      text += r.err ? Format("\n  %s: (%v)", r.dev, r.err) : Format("\n  %s: %s", r.dev, ShownLabel(r.label));
    }
  }
  return core::Error::New(text);
}

void ResolveWireFlag() {
  if (!isLabelSelector(WIRE)) return;
  auto r = resolveWireByLabel(WIRE);
  if (!r.ok()) {
    std::string line = Format("cordel: %v\n", r.error());
    core::WriteAll(2, line.data(), line.size());
    core::Exit(1);
  }
  Logf("wire: %q -> %s (%s)", WIRE, r.value().dev, ShownLabel(r.value().label));
  // The new value contains a slash, so a second call sees no selector and changes nothing.
  WIRE = r.value().dev;
}

// Labelled boards go to standard output and busy devices to standard error, so piped output holds
// only usable lines. Other failures and empty labels print nothing. The status is 0 only if at
// least one label was printed; a scan that finds only busy devices ends with 1.
void RunJustScan() {
  auto devs = discoverCandidateWires();
  if (devs.empty()) core::Exit(1);
  bool printed = false;
  for (const auto& r : ProbeAll(devs)) {
    if (r.err) {
      if (IsBusyError(r.err)) {
        std::string line = Format("%s  (busy)\n", r.dev);
        core::WriteAll(2, line.data(), line.size());
      }
    } else if (!r.label.empty()) {
      std::string line = Format("%s  %s\n", r.dev, ShownLabel(r.label));
      core::WriteAll(1, line.data(), line.size());
      printed = true;
    }
  }
  core::Exit(printed ? 0 : 1);
}
