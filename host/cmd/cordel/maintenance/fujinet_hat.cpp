/*
 * Takes a FujiNet hat from bare ESP32 to a tested web connection in five steps, ending the program
 * at the first one that fails. Tool and images are searched for before anything is flashed.
 * Flashing runs esptool as a child process on the ESP32's own serial device; the later steps send
 * Tcl lines to the host board on WIRE. The Wi-Fi pass phrase travels in one of those lines, so the
 * text printed around that step goes through a redaction first.
 */
#include "maintenance/fujinet_hat.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/options.h"
#include "base/process.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "link/roderov.h"
#include "maintenance/board_text.h"
#include "maintenance/cold_init.h"
#include "maintenance/connect_kit.h"
#include "maintenance/diagnose_fujinet.h"
#include "maintenance/found_file.h"

namespace fs = std::filesystem;
using core::Format;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMode = "just-cold-init-fujinet-esp32-devkitc";
// Where step 5 has the hat open a web connection.
constexpr const char* kProbeHost = "example.com";
// The error text at the end of findFujinetContribAssetsIn spells this name out, so a change here
// needs one there.
constexpr const char* kFirmwareBuild = "fujinet-coco-devkitc-brontil";
// esptool writes about 6 MB at 460800 baud: a few minutes at the most.
constexpr auto kEsptoolLimit = 10min;
// The failure line in WaitForWifi states this limit in words and must change with it.
constexpr auto kWifiWaitLimit = 20s;
constexpr auto kStatusPollEvery = 1500ms;

struct Image {
  const char* file;
  const char* address;
};
// Serves both the search and the esptool arguments: a file added here is flashed, and a directory
// lacking it no longer qualifies.
constexpr Image kImages[] = {
    {"bootloader.bin", "0x1000"}, {"partitions.bin", "0x8000"}, {"firmware.bin", "0x10000"}, {"littlefs.bin", "0x570000"}};

std::string Text(const core::Bytes& b) { return std::string(b.begin(), b.end()); }
void Out(const std::string& s) { core::WriteAll(1, s); }
[[noreturn]] void Fail(const std::string& line) {
  core::WriteAll(2, line);
  core::Exit(1);
}

bool NotDir(const struct stat& st) { return !S_ISDIR(st.st_mode); }
// An empty image file is treated like a missing one.
bool NonEmptyNotDir(const struct stat& st) { return !S_ISDIR(st.st_mode) && st.st_size > 0; }

// Folds ".." by text alone, without looking at the disk: "/opt/bin/../contrib" becomes
// "/opt/contrib", even if bin is a symbolic link.
std::string Joined(const fs::path& p) { return p.lexically_normal().string(); }

// What the running system calls itself, lower-case.
std::pair<std::string, std::string> HostPlatform() {
#if defined(__linux__)
  const char* os = "linux";
#elif defined(__APPLE__)
  const char* os = "darwin";
#elif defined(_WIN32)
  const char* os = "windows";
#else
  const char* os = "unknown";
#endif
#if defined(__x86_64__)
  // hatPlatformRefusal compares against these spellings, so "amd64" must stay the same in both
  // places.
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#elif defined(__arm__)
  const char* arch = "arm";
#elif defined(__i386__)
  const char* arch = "386";
#else
  const char* arch = "unknown";
#endif
  return {os, arch};
}

// Shared with the exit hook; 0 means there is no child to kill.
std::atomic<pid_t> esptoolPid{0};

// Runs esptool with an empty standard input and our own output, in its own
// process group; an exit of ours takes it down with us.
core::Error RunEsptool(const std::string& path, const std::vector<std::string>& args) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return core::Errorf("%s is not a regular executable file", path);
  }
  // The static initialiser runs once, so repeated calls do not add further hooks.
  static const bool hooked = [] {
    core::AddExitHook([] {
      // The test for 0 matters: kill with pid 0 would signal our own process group.
      if (pid_t p = esptoolPid.load()) ::kill(p, SIGKILL);
    });
    return true;
  }();
  (void)hooked;
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  int rc = SpawnChild(path, argv, &fa, true, &pid);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return core::Errorf("fork/exec %s: %s", path, core::ErrnoText(rc));
  esptoolPid = pid;
  const auto deadline = std::chrono::steady_clock::now() + kEsptoolLimit;
  int status = 0;
  bool killed = false;
  // Polls without blocking so that the deadline can be checked between looks. After the kill it
  // keeps looping until waitpid has collected the child, so no zombie is left behind.
  for (;;) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    // An interrupted wait is simply tried again after the sleep.
    if (w < 0 && errno != EINTR) {
      esptoolPid = 0;
      return core::Errorf("wait for %s: %s", path, core::ErrnoText(errno));
    }
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      // Keeps the signal from being sent again, and lets the result below name the time limit as
      // the cause.
      killed = true;
    }
    std::this_thread::sleep_for(20ms);
  }
  // Cleared once the child is collected, since the system may give its number to another process
  // and the exit hook would then kill that one.
  esptoolPid = 0;
  // Must precede the signal test, which would otherwise report our own SIGKILL. The limit of 10
  // minutes prints as "killed after 600 s".
  if (killed) return core::Errorf("killed after %d s", std::chrono::duration_cast<std::chrono::seconds>(kEsptoolLimit).count());
  if (WIFSIGNALED(status)) return core::Errorf("signal: %s", ::strsignal(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return core::Errorf("exit status %d", WEXITSTATUS(status));
  return {};
}

std::pair<RpcResponse, core::Error> Inject(ToPico& ch, const std::string& line, std::chrono::milliseconds shipped) {
  return RodeRovCall(ch, kVerbInject, core::Bytes(line.begin(), line.end()), oneShotReplyTimeout(shipped));
}

void ConfigureWifi(ToPico& ch, const std::string& ssid, const std::string& pass) {
  const std::string line = fujinetWifiLine(ssid, pass);
  // The request carries the real line; this redacted copy goes along as the form to show.
  const std::string shown = redactPassPhrase(line, pass);
  RpcRequest req;
  req.Method = kVerbInject;
  req.Data = core::Bytes(line.begin(), line.end());
  auto [resp, err] = RodeRovCallReqShown(ch, std::move(req), core::Bytes(shown.begin(), shown.end()),
                                         oneShotReplyTimeout(kInjectHatWifiTimeout));
  if (err || resp.Status != 0) {
    // The board's reply could repeat the line it was given, so its message, and its data on
    // success, are redacted as well.
    Fail(Format("%s: fujinet wifi failed: status=%d msg=%q err=%v\n", kMode, resp.Status,
                redactPassPhrase(resp.Message, pass), err));
  }
  PrintBoardText(1, Format("  %s\n", redactPassPhrase(core::Trim(Text(resp.Data)), pass)));
}

void WaitForWifi(ToPico& ch) {
  Out(Format("[%s] Step 4/5: Waiting for WiFi connection...\n", kMode));
  const auto deadline = std::chrono::steady_clock::now() + kWifiWaitLimit;
  std::string last;
  bool connected = false;
  // The deadline is tested only before each sleep, so the wait can overrun it by one pause and one
  // call. With instant replies, rounds begin at 0, 1.5 and so on up to 19.5 s, and the last poll
  // happens at 21 s.
  while (!connected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kStatusPollEvery);
    auto [resp, err] = Inject(ch, "fujinet status", kInjectHatStatusTimeout);
    // A failed poll is not fatal; last keeps the text of the latest good one.
    if (err || resp.Status != 0) continue;
    last = Text(resp.Data);
    connected = last.find("CONNECTED (code 3)") != std::string::npos;
  }
  // Printed before the verdict, so that a timeout also shows the last state the hat reported.
  PrintBoardLines(1, last);
  if (!connected) Fail(Format("%s: WiFi did not reach CONNECTED (code 3) within 20s\n", kMode));
}

}  // namespace

std::optional<std::string> hatPlatformRefusal(const std::string& os, const std::string& arch) {
  if (os == "linux" && arch == "amd64") return std::nullopt;
  return Format("%s: supported on Linux x86_64/amd64 only (current: %s/%s)\n", kMode, os, arch);
}

// Only the first colon divides: "home:a:b" gives "home" and "a:b", so a pass phrase may contain
// colons but a network name cannot. Without a colon the pass phrase is empty.
std::pair<std::string, std::string> splitSsidPass(const std::string& value) {
  size_t colon = value.find(':');
  if (colon == std::string::npos) return {value, ""};
  return {value.substr(0, colon), value.substr(colon + 1)};
}

core::Result<FujinetAssets> findFujinetContribAssets() {
  const char* home = std::getenv("HOME");
  const char* fw = std::getenv("FUJINET_FIRMWARE_DIR");
  return findFujinetContribAssetsIn(ownExecutableDir(), home ? home : "", fw ? fw : "", passedOverLine(kMode));
}

core::Result<FujinetAssets> findFujinetContribAssetsIn(const std::optional<std::string>& exeDir,
                                                       const std::string& home, const std::string& firmwareDir,
                                                       const PassedOver& passedOver) {
  const fs::path contrib = fs::path("contrib") / "fujinet";
  // The order of this list is the order of preference, beginning with the working directory; the
  // first candidate held wins.
  std::vector<std::string> tools{(contrib / "esptool").string()};
  if (exeDir) {
    tools.push_back(Joined(fs::path(*exeDir) / ".." / contrib / "esptool"));
    tools.push_back(Joined(fs::path(*exeDir) / contrib / "esptool"));
  }
  if (!home.empty()) tools.push_back(Joined(fs::path(home) / ".platformio" / "packages" / "tool-esptool" / "esptool"));
  FujinetAssets a;
  for (const auto& t : tools) {
    // Held, so run by its path: a script finds its own files beside it.
    if (heldOrPassedOver(t, NotDir, passedOver).get() >= 0) {
      a.esptool = t;
      break;
    }
  }
  // PATH is consulted only when no listed place gave a tool.
  if (a.esptool.empty()) a.esptool = FindProgram("esptool");
  if (a.esptool.empty()) return core::Errorf("esptool not found (checked contrib/fujinet/esptool, ~/.platformio, PATH)");

  const fs::path build = fs::path(".pio") / "build" / kFirmwareBuild;
  std::vector<std::string> dirs{contrib.string(), Joined(fs::path("..") / ".." / "fujinet-firmware" / build)};
  if (exeDir) {
    const fs::path d(*exeDir);
    dirs.push_back(Joined(d / ".." / contrib));
    dirs.push_back(Joined(d / contrib));
    dirs.push_back(Joined(d / ".." / ".." / ".." / "fujinet-firmware" / build));
  }
  if (!firmwareDir.empty()) dirs.push_back(Joined(fs::path(firmwareDir) / build));
  for (const auto& d : dirs) {
    // A directory short of an image is as absent; else the first image
    // another user could change passes it over.
    bool all = true;
    std::string refusedPath, refused;
    for (const auto& img : kImages) {
      const std::string path = Joined(fs::path(d) / img.file);
      Found f = findCandidate(path, NonEmptyNotDir);
      if (f.held()) continue;
      // A missing image ends the look at this directory at once, and an earlier refusal in it is
      // forgotten. With a refused bootloader.bin and no firmware.bin, the directory is skipped
      // without a line.
      if (f.refused.empty()) {
        all = false;
        break;
      }
      // Only the first refusal is kept, so a directory gives at most one line however many of its
      // images were refused.
      if (refusedPath.empty()) {
        refusedPath = path;
        refused = f.refused;
      }
    }
    if (!all) continue;
    if (refusedPath.empty()) {
      a.imageDir = d;
      return a;
    }
    // Reached when every image exists but at least one was refused; the search then goes on with
    // the next directory.
    if (passedOver) passedOver(refusedPath, refused);
  }
  return core::Errorf(
      "FujiNet .bin images (bootloader/partitions/firmware/littlefs) not found in contrib/fujinet/ or "
      "fujinet-firmware/.pio/build/fujinet-coco-devkitc-brontil");
}

std::vector<std::string> esptoolArgs(const std::string& esp32Device, const std::string& imageDir) {
  std::vector<std::string> args{"--port", esp32Device, "--baud", "460800", "write-flash"};
  for (const auto& img : kImages) {
    // Each address must come directly before its file, as in "0x1000" followed by the path of
    // bootloader.bin.
    args.push_back(img.address);
    args.push_back(Joined(fs::path(imageDir) / img.file));
  }
  return args;
}

// Both values are escaped so that spaces or characters special to Tcl do not split or change the
// words.
std::string fujinetWifiLine(const std::string& ssid, const std::string& pass) {
  return "fujinet wifi " + tclEscapeArg(ssid) + " " + tclEscapeArg(pass);
}

std::string redactPassPhrase(const std::string& text, const std::string& pass) {
  // An empty phrase would match at every position, and the loop below would never end.
  if (pass.empty()) return text;
  std::string out = text;
  const std::string quoted = tclEscapeArg(pass);
  // The first and last characters of the escaped word are its delimiters and are cut off. The
  // escaped form goes first, because replacing a raw match inside it could leave escape characters
  // behind.
  for (const std::string& secret : {quoted.substr(1, quoted.size() - 2), pass}) {
    // Searching resumes after the three stars just written, so a phrase that itself consists of
    // stars cannot match its own replacement forever. With "key1", the text "key1 key1" becomes
    // "*** key1" and then "*** ***".
    for (size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 3)) {
      out.replace(at, secret.size(), "***");
    }
  }
  return out;
}

// Checks platform, options, device, network name and assets before the flash, so a mistake in
// these leaves the ESP32 untouched. Every path ends in an exit of the program; the function does
// not return.
void RunJustColdInitFujinetEsp32Devkitc(const std::string& ssidAndPass, bool explicitWire, const std::string& esp32Wire) {
  auto [os, arch] = HostPlatform();
  if (auto refusal = hatPlatformRefusal(os, arch)) Fail(*refusal);

  if (!explicitWire || WIRE.empty()) Fail(Format("%s: you MUST explicitly pass -wire=/dev/ttyACM... (or -wire=id=...)\n", kMode));
  if (esp32Wire.empty()) Fail(Format("%s: you MUST explicitly pass -esp32wire=/dev/ttyUSB...\n", kMode));
  struct stat st{};
  if (::stat(esp32Wire.c_str(), &st) != 0) {
    Fail(Format("%s: ESP32 serial device %q not found: %v\n", kMode, esp32Wire,
                core::Errorf("stat %s: %s", esp32Wire, core::ErrnoText(errno))));
  }
  auto [ssid, pass] = splitSsidPass(ssidAndPass);
  if (ssid.empty()) Fail(Format("%s: SSID cannot be empty (expected 'ssid:password')\n", kMode));
  auto assets = findFujinetContribAssets();
  if (!assets.ok()) Fail(Format("%s: %v\n", kMode, assets.error()));

  // The search may return a path relative to the working directory, such as
  // contrib/fujinet/esptool; it is made absolute for the message and the run.
  const std::string esptool = fs::absolute(assets.value().esptool).lexically_normal().string();
  Out(Format("[%s] Step 1/5: Flashing ESP32 on %s using %s...\n", kMode, esp32Wire, esptool));
  if (auto err = RunEsptool(esptool, esptoolArgs(esp32Wire, assets.value().imageDir))) {
    Fail(Format("%s: esptool flash failed: %v\n", kMode, err));
  }
  Out("  ESP32 flash complete; waiting 3s for FujiNet boot...\n");
  std::this_thread::sleep_for(3s);

  Out(Format("[%s] Step 2/5: Verifying FujiNet hat link on %s...\n", kMode, WIRE));
  // Must come before the connection below is opened: the diagnosis makes its own contacts with
  // WIRE and may restart the board.
  if (!diagnoseOneFujinet(WIRE)) Fail(Format("%s: FujiNet hardware/link diagnostic failed on %s\n", kMode, WIRE));

  Out(Format("[%s] Step 3/5: Configuring FujiNet WiFi SSID %q...\n", kMode, ssid));
  JustConnection c = justConnect(kMode);  // left open until the program ends
  // The remaining steps share this one connection, and the order counts: the network is set first,
  // then awaited, and only then is the web tried.
  ConfigureWifi(*c.toPico, ssid, pass);
  WaitForWifi(*c.toPico);

  Out(Format("[%s] Step 5/5: Running 'fujinet ping80 %s'...\n", kMode, kProbeHost));
  auto [resp, err] = Inject(*c.toPico, std::string("fujinet ping80 ") + kProbeHost, kInjectHatPingTimeout);
  if (err || resp.Status != 0) {
    Fail(Format("%s: fujinet ping80 failed: status=%d msg=%q err=%v\n", kMode, resp.Status, resp.Message, err));
  }
  PrintBoardLines(1, Text(resp.Data));
  Out(Format("[%s] COMPLETE — FujiNet hat on %s is flashed, verified, and online!\n", kMode, WIRE));
  core::Exit(0);
}
