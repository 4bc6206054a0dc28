/*
 * Takes one board from BOOTSEL to a labelled, formatted and running state in five printed steps.
 * runJustColdInitBoard first gets a ColdInitPlan from coldInitChecks, so the id, label and image
 * bytes are settled before the volume is written. It then copies the image, waits for the serial
 * device, and hands over to LabelAndReformat and SmokeTestAndLaunch, which each open their own
 * connection. A failed step prints one line and ends the process, so later steps may rely on
 * earlier ones. The small predicates near the end judge the board's replies without doing any I/O.
 */
#include "maintenance/cold_init.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/options.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "link/label_cache.h"
#include "link/labels.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"
#include "maintenance/diagnose_rp2350b.h"
#include "maintenance/reflash.h"
#include "maintenance/uf2_image.h"

namespace fs = std::filesystem;
using core::Format;
using namespace std::chrono_literals;

// The mode string is also what justConnect and passedOverLine receive, so it is more than a
// message prefix.
const ColdInitModel kColdInitBrontil7q{"just-cold-init-brontil7q", "brontil", "7q", "brontil7q.uf2", "brontil7q"};
const ColdInitModel kColdInitVexa42m{"just-cold-init-vexa42m", "vexa", "42m", "vexa42m.uf2", "vexa42m"};

namespace {

constexpr const char* kInfoFile = "INFO_UF2.TXT";
constexpr uint32_t kPingValue = 12345;
constexpr auto kPollEvery = 250ms;
constexpr auto kVolumeGoneLimit = 10s;
// The failure text in runJustColdInitBoard spells out 12s, so the two must change together.
constexpr auto kWireAppearLimit = 12s;
constexpr auto kRestartSettle = 1500ms;
constexpr const char* kVexaLaunch = "on vexa42m run rizovediz for razevivavo; bye";
constexpr const char* kCocoLaunch = "on coco2 run rsbasic for coco2; bye";

// Any stat failure counts as absent, whatever its errno.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }

void Out(const std::string& s) { core::WriteAll(1, s); }

// Adds no line end, so callers put one in the line. It does not return, so whatever must be closed
// has to be closed before the call.
[[noreturn]] void Fail(const std::string& line) {
  core::WriteAll(2, line);
  core::Exit(1);
}

// Polls until done() holds or limit passes; true when it held.
template <class F>
bool PollUntil(std::chrono::milliseconds limit, F done) {
  // A steady clock keeps the deadline fixed even if the system time is changed while waiting.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    // The wait can end with this sleep and no further look at done(), so a caller that cares about
    // the last moment has to check once more itself.
    std::this_thread::sleep_for(kPollEvery);
  }
  return false;
}

// Carries the label, reformat, inject and status requests. The error and the response status are
// separate failures: a reply can arrive without error and still hold a non-zero status, so callers
// test both.
std::pair<RpcResponse, core::Error> Call(ToPico& ch, const std::string& verb, const std::string& data,
                                         std::chrono::milliseconds shipped) {
  return RodeRovCall(ch, verb, core::Bytes(data.begin(), data.end()), oneShotReplyTimeout(shipped));
}

// A regular, non-empty file at path; the error says why not.
core::Error UsableImage(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file passes. Apart from the stat failure,
  // the messages leave out the path, which findDefaultBoardUf2In adds.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return core::Errorf("stat %s: %s", path, core::ErrnoText(errno));
  if (S_ISDIR(st.st_mode)) return core::Errorf("is a directory");
  if (!S_ISREG(st.st_mode)) return core::Errorf("not a regular file");
  if (st.st_size <= 0) return core::Errorf("file is empty");
  return {};
}

// Steps 2 and 3: label and file system, on one connection.
void LabelAndReformat(const ColdInitModel& m, const std::string& label) {
  Out(Format("[%s] Step 2/5: Setting flash label %q...\n", m.mode, label));
  JustConnection c = justConnect(m.mode);
  auto [setResp, setErr] = Call(*c.toPico, kVerbSetLabel, label, kSetLabelColdInitTimeout);
  if (setErr || setResp.Status != 0) {
    // Disconnects by hand because Fail does not return to let this scope end normally.
    c.disconnect();
    Fail(Format("%s: set-label failed: status=%d msg=%q err=%v\n", m.mode, setResp.Status, setResp.Message, setErr));
  }
  // A zero status is not taken as proof: the label the board sends back must equal the one sent,
  // once its tail is trimmed.
  if (!labelReadbackMatches(setResp.Data, label)) {
    c.disconnect();
    Fail(Format("%s: set-label readback mismatch: got %q, want %q\n", m.mode, TrimLabelTail(Text(setResp.Data)),
                label));
  }
  Out(Format("  label verified: %s\n", label));

  Out(Format("[%s] Step 3/5: Reformatting LittleFS filesystem...\n", m.mode));
  auto [fmtResp, fmtErr] = Call(*c.toPico, kVerbReformat, "", kReformatColdInitTimeout);
  if (fmtErr || fmtResp.Status != 0) {
    c.disconnect();
    Fail(Format("%s: reformat failed: status=%d msg=%q err=%v\n", m.mode, fmtResp.Status, fmtResp.Message, fmtErr));
  }
  Out("  LittleFS reformatted: OK\n");

  // This step sends nothing to the board; it keeps the numbering whole before the connection is
  // closed.
  Out(Format("[%s] Step 4/5: Installing required LittleFS files (none required with .pak — OK)\n", m.mode));
  c.disconnect();
}

void Launch(const ColdInitModel& m, ToPico& ch, const char* line, const char* what) {
  auto [resp, err] = Call(ch, kVerbInject, line, kInjectColdInitLaunchTimeout);
  if (!tclLaunchAccepted(resp, err)) {
    Fail(Format("%s: built-in %s launch failed: status=%d msg=%q err=%v\n", m.mode, what, resp.Status, resp.Message,
                err));
  }
  Out(Format("  built-in %s launched OK!\n", what));
}

// Step 5: back to the prompt, smoke test, start the board's system.
[[noreturn]] void SmokeTestAndLaunch(const ColdInitModel& m, const std::string& id) {
  Out(Format("[%s] Step 5/5: Rebooting into TCL> and running smoke test...\n", m.mode));
  // The restart comes after the label and reformat, so the checks below show what the board holds
  // after a fresh start.
  rpRestartQuiet(WIRE, kBootModeTclPrompt);
  std::this_thread::sleep_for(kRestartSettle);
  JustConnection c = justConnect(m.mode);  // left open until the program ends
  ToPico& ch = *c.toPico;
  if (auto err = RodeRovPing(ch, kPingValue, oneShotReplyTimeout(kPingTimeout))) {
    Fail(Format("%s: post-init ping failed: %v\n", m.mode, err));
  }
  {
    // In Tcl, set with a single argument returns the variable's value. The answer is compared with
    // the bare id, not with the whole label.
    auto [resp, err] = Call(ch, kVerbInject, "set Label(id)", kInjectColdInitCheckTimeout);
    if (!tclLabelIdMatches(resp, err, id)) {
      Fail(Format("%s: TCL> Label(id) check failed: status=%d data=%q err=%v\n", m.mode, resp.Status, Text(resp.Data),
                  err));
    }
  }
  {
    // Just the status counts here; the listing itself is not examined, so an empty root passes.
    auto [resp, err] = Call(ch, kVerbInject, "ls /", kInjectColdInitCheckTimeout);
    if (err || resp.Status != 0) {
      Fail(Format("%s: TCL> 'ls /' check failed: status=%d msg=%q err=%v\n", m.mode, resp.Status, resp.Message, err));
    }
  }
  Out(Format("  TCL> verified: Label(id)=%s, LittleFS mounted OK\n", id));

  // Made a std::string so that == compares the characters; on two const char* it would compare
  // addresses.
  if (std::string(m.family) == "vexa") {
    Out(Format("  Launching built-in '%s'...\n", kVexaLaunch));
    Launch(m, ch, kVexaLaunch, "rizovediz");
  } else {
    auto [resp, err] = Call(ch, kVerbGetStatus, "", kGetStatusTimeout);
    // Launching needs a positive answer. Without one the board stays at its prompt, and the run
    // still ends as complete.
    if (eClockPresent(resp, err)) {
      Out(Format("  CoCo E-clock detected: launching built-in '%s'...\n", kCocoLaunch));
      Launch(m, ch, kCocoLaunch, "rsbasic");
    } else {
      Out("  No CoCo E-clock detected (board is standalone on USB); staying in TCL>.\n");
    }
  }
  Out(Format("[%s] COMPLETE — board %q (%s) is ready!\n", m.mode, id, WIRE));
  core::Exit(0);
}

}  // namespace

std::string coldInitLabel(const std::string& family, const std::string& version, const std::string& id) {
  // For vexa, 42m and id b1 this gives "p=1,b=vexa,v=42m,mhz=250,id=b1,name=b1". The id appears
  // twice, so each extra character in it lengthens the label by two.
  return Format("p=1,b=%s,v=%s,mhz=250,id=%s,name=%s", family, version, id, id);
}

core::Result<ColdInitPlan> coldInitChecks(const ColdInitModel& m, const std::string& rawId, bool explicitWire,
                                          const std::string& wire) {
  // Both conditions matter: a path that did not come from the option is refused, and so is an
  // option given with an empty value.
  if (!explicitWire || wire.empty()) {
    return core::Errorf("%s: safety check failed: you MUST explicitly pass -wire=/dev/ttyACM... (refusing to guess a board)",
                        m.mode);
  }
  if (isLabelSelector(wire)) {
    return core::Errorf("%s: -wire must be a concrete serial device path (e.g. /dev/ttyACM0), not a label selector %q",
                        m.mode, wire);
  }
  ColdInitPlan p;
  // Trimmed before it is checked, so " b1 " becomes "b1", and that form is used in the label and
  // in the later Label(id) comparison.
  p.id = core::Trim(rawId);
  // Comma and equals sign delimit the label's fields. An id such as "b1,v=9" would otherwise put a
  // second v field into it.
  if (!validLabelOrSessionValue(p.id).second || p.id.find_first_of(",=") != std::string::npos) {
    return core::Errorf("%s: invalid board id %q (must be printable non-space ASCII without ',' or '=')", m.mode, p.id);
  }
  p.label = coldInitLabel(m.family, m.version, p.id);
  if (auto err = ValidateLabelString(p.label)) return core::Errorf("%s: %v", m.mode, err);
  // Found and read in full here, so a missing or invalid image stops the run while the board is
  // still untouched.
  auto image = findDefaultBoardUf2(m.image, m.target, passedOverLine(m.mode));
  if (!image.ok()) return core::Errorf("%s: %v", m.mode, image.error());
  p.image = std::move(image.value());
  return p;
}

std::optional<std::string> ownExecutableDir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating zero, so the string is built from the returned length.
  return fs::path(std::string(buf, static_cast<size_t>(n))).parent_path().string();
}

core::Result<BoardUf2> findDefaultBoardUf2(const std::string& image, const std::string& target,
                                           const PassedOver& passedOver) {
  return findDefaultBoardUf2In(image, target, UF2_PATH, ownExecutableDir(), passedOver);
}

core::Result<BoardUf2> findDefaultBoardUf2In(const std::string& image, const std::string& target,
                                             const std::string& uf2Path, const std::optional<std::string>& exeDir,
                                             const PassedOver& passedOver) {
  // A given path is final: if it is unusable the search fails instead of falling back to the
  // candidates below.
  if (!uf2Path.empty()) {
    core::Error unusable = UsableImage(uf2Path);
    auto read = unusable ? core::Result<core::Bytes>(unusable) : ReadUf2Image(uf2Path);
    if (!read.ok()) return core::Errorf("invalid -uf2 path %q: %v", uf2Path, read.error());
    return BoardUf2{uf2Path, std::move(read.value())};
  }
  // Order is priority, since the first usable candidate is taken. With exeDir /opt/x/bin and image
  // a.uf2, the list is bin/a.uf2, build/a.uf2, a.uf2, /opt/x/bin/a.uf2 twice, /opt/x/build/a.uf2
  // and /opt/x/a.uf2. The repeat is harmless, as it gives the same file another look.
  std::vector<std::string> candidates = {(fs::path("bin") / image).string(), (fs::path("build") / image).string(),
                                         image};
  if (exeDir) {
    const fs::path d(*exeDir);
    for (const fs::path& p : {d / image, d / ".." / "bin" / image, d / ".." / "build" / image, d / ".." / image}) {
      candidates.push_back(p.lexically_normal().string());
    }
  }
  for (const auto& c : candidates) {
    // The predicate turns down directories and empty files, and the search moves on to the next
    // candidate.
    core::Fd found = heldOrPassedOver(c, [](const struct stat& st) { return S_ISREG(st.st_mode) && st.st_size > 0; },
                                      passedOver);
    if (found.get() < 0) continue;
    auto fd = openForReading(found, c);
    auto read = fd.ok() ? ReadUf2Image(*fd, c) : core::Result<core::Bytes>(fd.error());
    // Once a candidate is taken, a failure to open or read it ends the search, so a broken image
    // is reported rather than silently replaced by one from a later place.
    if (!read.ok()) {
      return core::Errorf("found %s: %v (build with 'make %s' or pass -uf2=...)", c, read.error(), target);
    }
    return BoardUf2{c, std::move(read.value())};
  }
  return core::Errorf("could not find %s (checked %v; build with 'make %s' or pass -uf2=...)", image, candidates,
                      target);
}

std::vector<std::string> findLinuxBootselMounts() {
  const char* user = std::getenv("USER");
  // An unset USER becomes an empty name, which leaves just the wildcard patterns.
  auto found = findLinuxBootselMountsUnder("", user ? user : "");
  return found.empty() ? findBootselMounts() : found;
}

std::vector<std::string> findLinuxBootselMountsUnder(const std::string& root, const std::string& user) {
  // Joined as paths, so that a user name like "u/" names the same directory as "u".
  std::vector<std::string> patterns;
  if (!user.empty()) {
    patterns.push_back(cleanPath(root + "/media/" + user + "/RP*"));
    patterns.push_back(cleanPath(root + "/run/media/" + user + "/RP*"));
  }
  // For user dev, a volume at /media/dev/RP2350 matches both this pattern and the first one. The
  // caller refuses more than one mount, so this relies on collectBootselMounts listing such a
  // volume once.
  patterns.push_back(cleanPath(root + "/media/*/RP*"));
  patterns.push_back(cleanPath(root + "/run/media/*/RP*"));
  return collectBootselMounts(patterns);
}

bool labelReadbackMatches(const core::Bytes& data, const std::string& label) {
  return TrimLabelTail(Text(data)) == label;
}

bool tclLabelIdMatches(const RpcResponse& resp, const core::Error& err, const std::string& id) {
  return !err && resp.Status == 0 && core::Trim(Text(resp.Data)) == id;
}

bool tclLaunchAccepted(const RpcResponse& resp, const core::Error& err) {
  return !err && (resp.Status == 0 || resp.Status == kStatusTclBye);
}

bool eClockPresent(const RpcResponse& resp, const core::Error& err) {
  // A plain, case-sensitive search, so the text may stand anywhere in the status reply.
  return !err && resp.Status == 0 && Text(resp.Data).find("E=ACTIVE") != std::string::npos;
}

std::string tclEscapeArg(const std::string& text) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative, pass the
  // c < 0x20 test and be escaped. As written, UTF-8 text goes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      // These four stay special inside Tcl double quotes: the quote ends the word, the dollar sign
      // and bracket start substitutions, and the backslash starts an escape. So a$b becomes
      // "a\$b", quotes included.
      case '"':
      case '$':
      case '[':
      case '\\':
        out += '\\';
        out += static_cast<char>(c);
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) out += Format("\\x%02x", c);
        else out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

void runJustColdInitBoard(const ColdInitModel& m, const std::string& rawId, bool explicitWire) {
  auto plan = coldInitChecks(m, rawId, explicitWire, WIRE);
  if (!plan.ok()) Fail(plan.error().Message() + "\n");
  const ColdInitPlan& p = plan.value();

  Out(Format("[%s] Step 1/5: Copying %s to BOOTSEL mount (/media/$USER/RP*)...\n", m.mode, p.image.path));
  auto mounts = findLinuxBootselMounts();
  // Exactly one volume must be mounted. None and several are both refused, because nothing here
  // could tell which board was meant.
  if (mounts.empty()) {
    Fail(Format("%s: no mounted BOOTSEL volume (/media/$USER/RP* with INFO_UF2.TXT) found.\n", m.mode) +
         "  Hold the BOOTSEL button while plugging in / resetting the RP2350B first.\n");
  }
  if (mounts.size() > 1) Fail(Format("%s: multiple BOOTSEL volumes mounted (%v); refusing ambiguous flash.\n", m.mode, mounts));
  // A board in BOOTSEL has no serial device: one already there is another board.
  if (Exists(WIRE)) Fail(Format("%s: FAIL: %s already exists before flashing; refusing to guess a board\n", m.mode, WIRE));
  const std::string& volume = mounts[0];
  // Passes on the bytes already read by the checks, along with the path they came from.
  auto [written, copyErr] = copyUf2ToMount(p.image.path, p.image.image, volume);
  if (copyErr) Fail(Format("%s: failed copying UF2 to %s: %v\n", m.mode, volume, copyErr));
  Out(Format("  copied %s -> %s, waiting for reboot on %s...\n", p.image.path, written, WIRE));
  (void)PollUntil(kVolumeGoneLimit, [&] { return !Exists(volume + "/" + kInfoFile); });
  // The second Exists catches a device that showed up during the last sleep of PollUntil.
  if (!PollUntil(kWireAppearLimit, [] { return Exists(WIRE); }) && !Exists(WIRE)) {
    Fail(Format("%s: serial device %s did not appear within 12s after flashing\n", m.mode, WIRE));
  }
  // The device node can exist before the firmware is ready to answer, hence a pause before the
  // restart request and another after it.
  std::this_thread::sleep_for(kRestartSettle);
  rpRestartQuiet(WIRE, kBootModeTclPrompt);
  std::this_thread::sleep_for(kRestartSettle);

  LabelAndReformat(m, p.label);
  // Ends the process on success as well as on failure, which is what lets this function be
  // declared noreturn.
  SmokeTestAndLaunch(m, p.id);
}

void RunJustColdInitBrontil7q(const std::string& id, bool explicitWire) {
  runJustColdInitBoard(kColdInitBrontil7q, id, explicitWire);
}

void RunJustColdInitVexa42m(const std::string& id, bool explicitWire) {
  runJustColdInitBoard(kColdInitVexa42m, id, explicitWire);
}
