/*
 * Carries the process from its arguments to a finished one-shot mode or to an endless run of board
 * sessions. Startup walks the modes from top to bottom and returns after the first that matches,
 * while the upload, pak and boot-mode steps have no return of their own. UploadPreStep turns its
 * files into a Tcl command by rewriting JUST_INJECT and PC_DIR, which later steps read.
 * ConsoleMode then sets up the mirror, the personality and a key channel shared by keyboard and
 * web console, and calls TryRun repeatedly.
 */
#include "startup.h"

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
#include "coco1_ram.h"
#include "coco3_ram.h"
#include "cold_init.h"
#include "core/strings.h"
#include "core/exit.h"
#include "diagnose_fujinet.h"
#include "diagnose_rp2350b.h"
#include "disks.h"
#include "fujinet_hat.h"
#include "grabs.h"
#include "just_modes.h"
#include "keyboard_cooked.h"
#include "keyboard_raw.h"
#include "labels.h"
#include "listings.h"
#include "logging.h"
#include "options.h"
#include "pak.h"
#include "pak_hooks.h"
#include "panic.h"
#include "shutdown.h"
#include "personality.h"
#include "os9_level1.h"
#include "os9_level2.h"
#include "ram.h"
#include "readline.h"
#include "reflash.h"
#include "screen_grabs.h"
#include "session.h"
#include "session_list.h"
#include "signals.h"
#include "terminal.h"
#include "web_server.h"

bool doJustRestart = false;
bool doBootMode = false;
bool explicitBind = false;
bool explicitWire = false;
// Stays empty until UploadPreStep has made its directory.
std::string tmpDirToClean;

namespace {

void Stderr(const std::string& s) { core::WriteAll(2, s.data(), s.size()); }

// Compares the whole argument, so a form outside the list, such as "--exit=0", is left for
// ParseOptions to judge.
bool IsExitWord(const char* a) {
  static const char* forms[] = {"--exit", "-exit", "--exit=true", "-exit=true", "--exit=1", "-exit=1"};
  for (const char* f : forms) {
    if (std::strcmp(a, f) == 0) return true;
  }
  return false;
}

// Copies the text at once, because a later strerror call may reuse its buffer.
std::string SysErr(int err) { return std::strerror(err); }

// Copies the file at src into a new file at dst (0666 before the umask).
// Returns the failing step's message, or empty.
std::string CopyInto(const std::string& src, const std::string& dst, const char* openFmt, const char* createFmt,
                     const char* copyFmt, bool quoteSource) {
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    // The format has to suit quoteSource: when true it needs %q for the path and then %v for the
    // reason, when false a single %v. The other messages in this function follow the same rule.
    return quoteSource ? Format(openFmt, src, SysErr(errno)) : Format(openFmt, SysErr(errno));
  }
  // O_NOFOLLOW makes the open fail if dst is a symbolic link, and O_TRUNC empties a file that
  // already exists.
  int out = open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (out < 0) {
    // Kept aside because close may overwrite errno before the message is built.
    int e = errno;
    close(in);
    return quoteSource ? Format(createFmt, dst, SysErr(e)) : Format(createFmt, SysErr(e));
  }
  char buf[65536];
  std::string failure;
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
      break;
    }
    if (n == 0) break;
    // One write may take less than it was offered. If 65536 bytes were read and 40000 written, the
    // next pass offers the remaining 25536 from buf + 40000.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
        break;
      }
      off += w;
    }
    // The break after a failed write leaves only the inner loop, so this test ends the outer one.
    if (!failure.empty()) break;
  }
  close(in);
  // Some write errors surface only at close. An earlier failure is kept, since it names the first
  // cause.
  if (close(out) != 0 && failure.empty()) {
    failure = quoteSource ? Format(copyFmt, src, SysErr(errno)) : Format(copyFmt, SysErr(errno));
  }
  return failure;
}

// The upload pre-step: stage the files in a fresh temporary directory that
// becomes /pc, and turn the run into a just-inject run that installs them.
void UploadPreStep() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR is treated like an unset one.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/just-upload-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  // mkdtemp replaces the X characters in place, so it needs a writable buffer ending in a NUL.
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) Fatalf("FAILED TO CREATE TEMP DIR: %v", SysErr(errno));
  std::string dir(buf.data());
  tmpDirToClean = dir;
  // A failed staging leaves nothing behind.
  auto fail = [&dir](const std::string& msg) {
    // With an error code passed in, a failed removal does not throw, and the original message is
    // still reported.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    Fatalf("%s", msg);
  };
  // The equals sign selects the form: without one the value is the path of a single zip, with one
  // it is a comma-separated list of target=source pairs.
  if (JUST_UPLOAD.find('=') == std::string::npos) {
    std::string failure = CopyInto(JUST_UPLOAD, dir + "/update.zip", "FAILED TO OPEN UPDATE ZIP: %v",
                                   "FAILED TO CREATE TEMP ZIP: %v", "FAILED TO COPY ZIP: %v", false);
    if (!failure.empty()) fail(failure);
    JUST_INJECT = "rsync-a /pc/update.zip! /";
  } else {
    std::vector<std::string> cmds;
    std::vector<std::string> pairs = core::Split(JUST_UPLOAD, ',');
    for (size_t i = 0; i < pairs.size(); ++i) {
      const std::string& pair = pairs[i];
      // Splits at the first equals sign, so "a=b=c" means target "a" and source "b=c".
      size_t eq = pair.find('=');
      if (eq == std::string::npos) fail(Format("INVALID JUST_UPLOAD SYNTAX (expected target=source): %q", pair));
      std::string target = pair.substr(0, eq), source = pair.substr(eq + 1);
      // Naming by index keeps sources with the same file name apart. "/x=p,/y=q" stages tmp0 and
      // tmp1 and gives the command cp /pc/tmp0 "/x" ; cp /pc/tmp1 "/y".
      std::string name = Format("tmp%d", i);
      std::string failure = CopyInto(source, dir + "/" + name, "FAILED TO OPEN SOURCE FILE %q: %v",
                                     "FAILED TO CREATE TEMP FILE %q: %v", "FAILED TO COPY FILE %q: %v", true);
      if (!failure.empty()) fail(failure);
      cmds.push_back(Format("cp /pc/%s %s", name, TclQuote(target)));
    }
    std::string joined;
    for (size_t i = 0; i < cmds.size(); ++i) joined += (i ? " ; " : "") + cmds[i];
    JUST_INJECT = joined;
  }
  // Set last, so PC_DIR changes only once all the files are in place.
  PC_DIR = dir;
}

bool EndsWithPak(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the unsigned char parameter for
  // bytes above 127.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  // The length is tested first, as size() - 4 would wrap around for a name shorter than four
  // characters.
  return s.size() >= 4 && s.compare(s.size() - 4, 4, ".pak") == 0;
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  // st is read only when stat succeeds; otherwise its contents are unset.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The console part of start-up, from the mirror choice to the sessions.
[[noreturn]] void ConsoleMode() {
  std::shared_ptr<Personality> person;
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
      // Level 0 pairs the Plain personality with either RAM type, chosen by COCO3.
      if (COCO3) the_ram.store(NewStartupCoco3Ram());
      else the_ram.store(std::make_shared<Coco1Ram>());
      person = std::make_shared<Plain>();
      break;
    default:
      Panicf("Bad NitrOS9 Level: %d", LEVEL);
  }

  // Held by shared pointer, and the lambdas below capture it by value, so the channel lives as
  // long as any task that uses it.
  auto inkey = std::make_shared<KeyChan>(1024);
  if (!NO_KEYBOARD) {
    if (COOKED) core::Go("cooked-inkey", [inkey] { CookedInkeyRoutine(inkey); });
    else if (READLINE) core::Go("readline-inkey", [inkey] { ReadlineInkeyRoutine(inkey); });
    else core::Go("inkey", [inkey] { InkeyRoutine(inkey); });
  }
  StartSignalTask();

  for (const auto& name : core::Split(ABSLISTS, ',')) {
    // Splitting can give empty names, as in "a,,b", and these are not files to load.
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
  // Combines the map with both groups of listings, so it has to wait until they are loaded.
  LinkSrc = ComputeLinkSrc(LinkMap, LinkLists, AbsLists);
  Logf("ComputeLinkSrc returns %d items", LinkSrc->Src.size());

  // A default BIND is enough for an interactive run, but with JUST_INJECT or JUST_TYPE set the web
  // console starts only if -bind was given.
  if (!BIND.empty() && (explicitBind || (JUST_INJECT.empty() && JUST_TYPE.empty()))) {
    WebConsoleConfig cfg;
    cfg.Bind = BIND;
    cfg.ExplicitBind = explicitBind;
    cfg.Session = SESSION;
    cfg.Ready = std::make_shared<core::Chan<Empty>>(0);
    cfg.Key = [inkey](uint32_t flags, const std::string& key) {
      uint8_t code = KeystrokeValue(flags, key);
      // A key that maps to code 0 is dropped instead of being queued.
      if (code != 0) inkey->Send(code);
    };
    cfg.Move = [](int, int) {};
    cfg.Down = [](int, int) {};
    cfg.Up = [](int, int) {};
    auto ready = cfg.Ready;
    core::Go("web-server", [cfg] { WebServer(cfg); });
    // Gives the server up to 500 ms to report ready, then goes on whether or not it did.
    ready->RecvFor(std::chrono::milliseconds(500));
  }

  OpenDisks(DISKS);

  for (;;) {
    TryRun(inkey, person);
    // Spaces out the attempts, so a session that fails immediately is retried about once a second.
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::string TclQuote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // These four characters keep a special meaning inside Tcl double quotes. Without the backslash
    // a target such as x[y] would run y as a command; with it the word is "x\[y]". A closing
    // bracket alone needs no escape.
    if (c == '"' || c == '$' || c == '[' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

int Startup(int argc, char** argv) {
  // Scanned ahead of ParseOptions, so an exit word wins even beside an option the parser would
  // reject.
  for (int i = 1; i < argc; ++i) {
    if (IsExitWord(argv[i])) core::Exit(0);
  }
  // Writing to a pipe or socket whose reader has gone then fails with EPIPE instead of ending the
  // process.
  signal(SIGPIPE, SIG_IGN);
  // Installed before the terminal mode is changed further down.
  core::SetRestoreHook(RestoreSttyState);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::set<std::string> given;
  std::string errText;
  switch (ParseOptions(args, given, positionalArgs, errText)) {
    case ParseOutcome::Ok:
      break;
    case ParseOutcome::Help:
      Stderr(errText);
      core::Exit(0);
    case ParseOutcome::Bad:
      Stderr(errText);
      core::Exit(2);
  }
  if (EXIT) core::Exit(0);

  cobs::UseChecksums = COBS_CHECKSUMS;
  InstallLimitedLogWriter();

  if (JUST_LIST_SESSIONS) {
    RunJustListSessions();
    return 0;
  }
  if (JUST_SCAN) {
    RunJustScan();
    return 0;
  }
  if (!JUST_COLD_INIT_BRONTIL7Q.empty() || !JUST_COLD_INIT_VEXA42M.empty()) {
    // Set here as well, because this branch returns before the other explicit-option flags are
    // filled in.
    explicitWire = given.count("wire") > 0;
    if (!JUST_COLD_INIT_BRONTIL7Q.empty()) RunJustColdInitBrontil7q(JUST_COLD_INIT_BRONTIL7Q, explicitWire);
    else RunJustColdInitVexa42m(JUST_COLD_INIT_VEXA42M, explicitWire);
    return 0;
  }
  ResolveWireFlag();

  // Must precede the console checks, which look at the new PC_DIR and JUST_INJECT.
  if (!JUST_UPLOAD.empty()) UploadPreStep();

  // Zero counts as a request; only a negative value skips the ping.
  if (JUST_PING >= 0) {
    RunJustPing(static_cast<uint32_t>(JUST_PING));
    return 0;
  }

  explicitFlags = given;
  doJustRestart = given.count("just-restart") > 0;
  doBootMode = given.count("bootmode") > 0;
  explicitBind = given.count("bind") > 0;
  const bool hasWire = given.count("wire") > 0;

  std::vector<std::string> pakArgv = positionalArgs;
  if (PAK.empty() && JUST_BOOT_PAK.empty() && !positionalArgs.empty() && EndsWithPak(positionalArgs[0])) {
    // Reached only when neither pak option is set. The first positional argument becomes the pak
    // and the rest its arguments.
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
      Stderr(Format("cordel: %v\n", mounted.error()));
      core::Exit(1);
    }
    pakCleanup.armed = true;
    std::shared_ptr<PakMount> pak = mounted.value();
    // Applied before the hooks are parsed and the pak is booted, so both steps run with the
    // manifest's defaults in force.
    ApplyPakManifestDefaults(pak->Manifest, explicitFlags);
    auto hooks = ParsePakHooks(*pak, pakArgv);
    if (!hooks.ok()) {
      Stderr(Format("cordel: %v\n", hooks.error()));
      core::Exit(1);
    }
    ApplyPreBootHooks(*pak, hooks.value());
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
  // Unlike the just-restart branch above, this one lets the run continue.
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
  // An option given with an empty value still counts, which is why the given set is consulted too.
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
    Stderr(Format("cordel: WARNING: %s does not exist, so /pc is disabled (mkdir it, or use -pc)\n", PC_DIR));
  }
  if (COOKED && READLINE) Fatalf("cannot specify both -cooked and -readline");
  // Raw keys need cbreak mode. Cooked input changes the terminal only when PASS_CTRL_C is set and
  // standard input is a terminal.
  if (JUST_INJECT.empty() && JUST_TYPE.empty() && !NO_KEYBOARD) {
    if (!COOKED) {
      SaveSttyState();
      SetSttyCbreak();
    } else if (PASS_CTRL_C && isStdinTTY()) {
      SaveSttyState();
      SetSttyCookedPassCtrlC();
    }
  }
  try {
    ConsoleMode();
  } catch (const PanicError& e) {
    Shutdown(std::string(e.what()));
  }
}
