/*
 * Takes a command line to one of two ends: a one-shot mode that does its job and returns 0, or the
 * console, which loops over board sessions and does not return. Startup settles descriptors,
 * signals and options first, then tests the modes in a fixed order, and the first match wins.
 * ConsoleMode picks the RAM mirror and personality, starts the keyboard and web tasks, which feed
 * one key channel, and hands that channel to each session. Option globals such as JUST_INJECT,
 * PC_DIR and PAK carry the state between steps, so a step that rewrites one must stay ahead of
 * those that read it.
 */
#include "session/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "cobs/cobs.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "session/console_commands.h"
#include "maintenance/cold_init.h"
#include "core/strings.h"
#include "core/exit.h"
#include "maintenance/diagnose_fujinet.h"
#include "maintenance/diagnose_rp2350b.h"
#include "services/disks.h"
#include "maintenance/fujinet_hat.h"
#include "maintenance/grabs.h"
#include "maintenance/just_modes.h"
#include "console/keyboard_cooked.h"
#include "console/keyboard_raw.h"
#include "link/labels.h"
#include "link/wire_exec.h"
#include "trace/listings.h"
#include "base/handed_descriptors.h"
#include "base/logging.h"
#include "base/options.h"
#include "services/pak.h"
#include "services/pc_service.h"
#include "services/pak_hooks.h"
#include "base/panic.h"
#include "session/shutdown.h"
#include "os9/personality.h"
#include "os9/os9_level1.h"
#include "os9/os9_level2.h"
#include "mirror/ram.h"
#include "console/readline.h"
#include "maintenance/reflash.h"
#include "maintenance/screen_grabs.h"
#include "session/session.h"
#include "web/session_list.h"
#include "session/signals.h"
#include "base/terminal.h"
#include "session/upload.h"
#include "web/browser_input.h"
#include "web/web_server.h"

bool doJustRestart = false;
bool doBootMode = false;
bool explicitBind = false;
bool explicitWire = false;

namespace {


// Matches whole strings only, so "--exit=0" passes through here and is left to ParseOptions.
bool IsExitWord(const char* a) {
  static const char* forms[] = {"--exit", "-exit", "--exit=true", "-exit=true", "--exit=1", "-exit=1"};
  for (const char* f : forms) {
    if (std::strcmp(a, f) == 0) return true;
  }
  return false;
}

// Takes its argument by value, so lowering the case leaves the caller's path as typed. The size
// test keeps the subtraction from wrapping on short names: "a.PAK" has 5 characters and is
// compared from index 1.
bool EndsWithPak(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s.size() >= 4 && s.compare(s.size() - 4, 4, ".pak") == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts. A path that cannot be examined
  // counts as no directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The console part of start-up, from the mirror choice to the sessions.
[[noreturn]] void ConsoleMode() {
  std::shared_ptr<Personality> person;
  // The mirror is stored before the keyboard, web and session code below starts. Only level 0
  // consults COCO3; levels 1 and 2 fix the RAM type themselves.
  switch (LEVEL) {
    case 1:
      the_ram.store(std::make_shared<Coco1Ram>());
      person = std::make_shared<Os9Level1>();
      break;
    case 2:
      the_ram.store(std::make_shared<Coco3Ram>());
      person = std::make_shared<Os9Level2>();
      break;
    case 0:
      if (COCO3) the_ram.store(NewStartupCoco3Ram());
      else the_ram.store(std::make_shared<Coco1Ram>());
      person = std::make_shared<Plain>();
      break;
    default:
      Panicf("Bad NitrOS9 Level: %d", LEVEL);
  }

  RegisterConsoleCommands();
  auto inkey = std::make_shared<KeyChan>(1024);
  // Must come after a pak's manifest defaults, which Startup has applied by now, and before the
  // keyboard routine starts.
  MarkConsoleStarted();
  if (!NO_KEYBOARD) {
    if (COOKED) core::GoOrExit("cooked-inkey", [inkey] { CookedInkeyRoutine(inkey); });
    else if (READLINE) core::GoOrExit("readline-inkey", [inkey] { ReadlineInkeyRoutine(inkey); });
    else core::GoOrExit("inkey", [inkey] { InkeyRoutine(inkey); });
  }

  for (const auto& name : core::Split(ABSLISTS, ',')) {
    // An empty option or a doubled comma yields empty names: "a,,b" loads two files.
    if (name.empty()) continue;
    auto m = LoadFile(name);
    AbsLists.push_back(m);
    Logf("LOADED ABS LIST_FILENAME %q (%d)", name, m->Src.size());
  }
  LinkMap = ReadMap(LINKMAP);
  for (const auto& name : core::Split(LINKLISTS, ',')) {
    if (name.empty()) continue;
    auto m = LoadFile(name);
    LinkLists.push_back(m);
    Logf("LOADED LIST_FILENAME %q (%d)", name, m->Src.size());
    for (const auto& [addr, text] : m->Src) Logf("ITEM_LOADED %04x :: %q :: %q", addr, text, m->Filename);
  }
  // Needs the map and both sets of listings, so it follows all the loading above.
  LinkSrc = ComputeLinkSrc(LinkMap, LinkLists, AbsLists);
  Logf("ComputeLinkSrc returns %d items", LinkSrc->Src.size());

  // An injected or typed run gets no web console from a default address, but an explicit -bind
  // still starts one. An upload counts as injected, because UploadPreStep fills JUST_INJECT.
  if (!BIND.empty() && (explicitBind || (JUST_INJECT.empty() && JUST_TYPE.empty()))) {
    WebConsoleConfig cfg;
    cfg.Bind = BIND;
    cfg.ExplicitBind = explicitBind;
    cfg.Session = SESSION;
    cfg.Ready = std::make_shared<core::Chan<Empty>>(0);
    cfg.Key = [inkey](uint32_t flags, const std::string& key) {
      // Zero stands for a keystroke with no code to send, so it never enters the channel.
      uint8_t code = KeystrokeValue(flags, key);
      if (code != 0) inkey->Send(code);
    };
    cfg.Move = [](int, int) {};
    cfg.Down = [](int, int) {};
    cfg.Up = [](int, int) {};
    // The task receives a copy of cfg, but both copies point to the same channel. The wait lasts
    // at most half a second, and its result is ignored, so a slow server delays the console
    // without stopping it.
    auto ready = cfg.Ready;
    core::GoOrExit("web-server", [cfg] { WebServer(cfg); });
    ready->RecvFor(std::chrono::milliseconds(500));
  }

  OpenDisks(DISKS);

  // Each new session reuses the same key channel and personality. The pause keeps a session that
  // ends at once from turning this into a busy loop.
  for (;;) {
    TryRun(inkey, person);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

int Startup(int argc, char** argv) {
  // First of all: "--exit" ends the program whatever the process was handed.
  for (int i = 1; i < argc; ++i) {
    if (IsExitWord(argv[i])) core::Exit(0);
  }
  // Before anything of our own is opened: only these may be named as grab targets.
  RecordHandedDescriptors();
  // A closed 0, 1 or 2 would otherwise be taken by the wire or an eventfd, and our lines would go there.
  if (auto err = FillClosedStandardDescriptors()) {
    core::WriteAll(2, core::Format("cordel: %v\n", err));
    core::Exit(1);
  }
  // A reader of standard output that leaves ends cordel as it would have ended it, and a signal it was
  // started with ignored stays ignored; its own sockets report their peers' leaving as errors.
  core::NoteInheritedSignals();
  // The order matters: a disposition noted after this line would be ours, not the inherited one.
  signal(SIGPIPE, SIG_IGN);
  // Every exit also removes a pak's temporary writable copies: console runs never return here.
  core::SetRestoreHook([] {
    RestoreSttyState();
    EndPakStaging();
  });

  // Skips the program name, and with argc 0 the range is empty instead of starting past its end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::set<std::string> given;
  std::string errText;
  // Help and errors both go to standard error; only the exit status tells them apart, 0 for help
  // and 2 for a bad option.
  switch (ParseOptions(args, given, positionalArgs, errText)) {
    case ParseOutcome::Ok:
      break;
    case ParseOutcome::Help:
      core::WriteAll(2, errText);
      core::Exit(0);
    case ParseOutcome::Bad:
      core::WriteAll(2, errText);
      core::Exit(2);
  }
  // An address no wait can mend is a bad value, not a board to wait for in silence.
  if (auto err = WireAddressProblem(WIRE)) {
    core::WriteAll(2, core::Format("invalid value %q for flag -wire: %v\n", WIRE, err) + OptionUsage());
    core::Exit(2);
  }
  if (EXIT) core::Exit(0);

  cobs::UseChecksums = COBS_CHECKSUMS;
  InstallLimitedLogWriter();
  // Before any mode runs and before the terminal is switched: a signal at any
  // moment from here ends through the exit, which restores the terminal and
  // removes what a mode left half made.
  StartSignalTask();

  // The listing, scan and cold-init modes return before ResolveWireFlag is reached.
  if (JUST_LIST_SESSIONS) {
    RunJustListSessions();
    return 0;
  }
  if (JUST_SCAN) {
    RunJustScan();
    return 0;
  }
  if (!JUST_COLD_INIT_BRONTIL7Q.empty() || !JUST_COLD_INIT_VEXA42M.empty()) {
    explicitWire = given.count("wire") > 0;
    // If both cold-init options are set, this one runs and the other is ignored.
    if (!JUST_COLD_INIT_BRONTIL7Q.empty()) RunJustColdInitBrontil7q(JUST_COLD_INIT_BRONTIL7Q, explicitWire);
    else RunJustColdInitVexa42m(JUST_COLD_INIT_VEXA42M, explicitWire);
    return 0;
  }
  ResolveWireFlag();

  // Does not return a mode of its own: it rewrites JUST_INJECT and PC_DIR, and the run goes on to
  // the console unless another mode matches first.
  if (!JUST_UPLOAD.empty()) UploadPreStep();

  // A negative value means no ping was asked for, so 0 is a valid argument.
  if (JUST_PING >= 0) {
    RunJustPing(static_cast<uint32_t>(JUST_PING));
    return 0;
  }

  // Recorded before the pak is mounted, since ApplyPakManifestDefaults is given this set along
  // with the manifest.
  explicitFlags = given;
  doJustRestart = given.count("just-restart") > 0;
  doBootMode = given.count("bootmode") > 0;
  explicitBind = given.count("bind") > 0;
  const bool hasWire = given.count("wire") > 0;

  std::vector<std::string> pakArgv = positionalArgs;
  // With "game.pak x y" and neither pak option, PAK becomes "game.pak" and the pak receives x and
  // y. If PAK was set by option, all positional arguments go to the pak.
  if (PAK.empty() && JUST_BOOT_PAK.empty() && !positionalArgs.empty() && EndsWithPak(positionalArgs[0])) {
    PAK = positionalArgs[0];
    pakArgv.assign(positionalArgs.begin() + 1, positionalArgs.end());
  }

  // Runs CleanupPak when start-up returns after a one-shot mode.
  struct PakCleanup {
    bool armed = false;
    ~PakCleanup() {
      if (armed) CleanupPak();
    }
  } pakCleanup;

  if (!PAK.empty()) {
    auto mounted = MountPak(PAK, PAK_STATE_DIR);
    if (!mounted.ok()) {
      core::WriteAll(2, Format("cordel: %v\n", mounted.error()));
      core::Exit(1);
    }
    // Armed only once the mount has succeeded, so each later return cleans up and a run without a
    // pak does not.
    pakCleanup.armed = true;
    std::shared_ptr<PakMount> pak = mounted.value();
    ApplyPakManifestDefaults(pak->Manifest, explicitFlags);
    auto hooks = ParsePakHooks(*pak, pakArgv);
    if (!hooks.ok()) {
      core::WriteAll(2, Format("cordel: %v\n", hooks.error()));
      core::Exit(1);
    }
    ApplyPreBootHooks(*pak, hooks.value());
    // Pre-boot hooks must be applied before this call and post-boot hooks started after it. There
    // is no return here, unlike the JUST_BOOT_PAK branch, so the run can continue to the console.
    RunBootPak(pak->VfsPath, pakArgv, 0, false);
    StartPostBootHooks(*pak, hooks.value());
  }
  if (!JUST_BOOT_PAK.empty()) {
    RunBootPak(JUST_BOOT_PAK, positionalArgs, 0, true);
    return 0;
  }
  if (JUST_DIAGNOSE_RP2350B) {
    RunJustDiagnoseRP2350B(hasWire);
    return 0;
  }
  if (JUST_DIAGNOSE_FUJINET) {
    RunJustDiagnoseFujinet(hasWire);
    return 0;
  }
  if (!JUST_COLD_INIT_FUJINET.empty()) {
    RunJustColdInitFujinetEsp32Devkitc(JUST_COLD_INIT_FUJINET, hasWire, ESP32_WIRE);
    return 0;
  }
  if (doJustRestart) {
    RunJustRestart(JUST_RESTART, true);
    return 0;
  }
  // Does not return from start-up: the modes below, or the console, follow the restart.
  if (doBootMode) RunJustRestart(BOOTMODE, false);
  if (!JUST_SET_LABEL.empty()) {
    RunJustSetLabel(JUST_SET_LABEL);
    return 0;
  }
  if (!JUST_REFLASH.empty()) {
    RunJustReflash(JUST_REFLASH);
    return 0;
  }
  if (JUST_REFORMAT) {
    RunJustAction("reformat");
    return 0;
  }
  if (JUST_GET_LABEL) {
    RunJustGetLabel();
    return 0;
  }
  if (!JUST_GET_RAM.empty()) {
    RunJustGetRam(JUST_GET_RAM);
    return 0;
  }
  // Also looks at whether the option was given, so an empty value still selects the mode. The
  // pmode and hscreen tests do the same.
  if (!JUST_GET_TEXT.empty() || given.count("just-get-text")) {
    RunJustGetText(JUST_GET_TEXT);
    return 0;
  }
  if (!JUST_GET_PMODE.empty() || given.count("just-get-pmode")) {
    RunJustGetPmode(JUST_GET_PMODE);
    return 0;
  }
  if (!JUST_GET_HSCREEN.empty() || given.count("just-get-hscreen")) {
    RunJustGetHscreen(JUST_GET_HSCREEN);
    return 0;
  }
  if (JUST_GET_CYCLES) {
    RunJustGetCycles();
    return 0;
  }

  // Console mode.
  if (!IsDirectory(PC_DIR)) {
    core::WriteAll(2, Format("cordel: WARNING: %s does not exist, so /pc is disabled (mkdir it, or use -pc)\n", PC_DIR));
  } else if (std::string why = PcRootProblem(); !why.empty()) {
    core::WriteAll(2, Format("cordel: /pc is disabled: %s\n", why));
  }
  if (COOKED && READLINE) Fatalf("cannot specify both -cooked and -readline");
  // The terminal is left alone when input is injected or typed, or when there is no keyboard.
  // Saving comes before each switch, because the restore hook puts the saved state back.
  if (JUST_INJECT.empty() && JUST_TYPE.empty() && !NO_KEYBOARD) {
    if (!COOKED) {
      SaveSttyState();
      SetSttyCbreak();
    } else if (PASS_CTRL_C && isStdinTTY()) {
      SaveSttyState();
      SetSttyCookedPassCtrlC();
    }
  }
  // ConsoleMode never returns, so the only way past it is an exception; a PanicError hands its
  // text to Shutdown.
  try {
    ConsoleMode();
  } catch (const PanicError& e) {
    Shutdown(std::string(e.what()));
  }
}
