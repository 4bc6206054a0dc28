/*
 * Holds the program's option variables and turns command-line arguments into values for them. One
 * table ties each option name to a kind and a pointer to its variable; it is built on first use
 * and takes the values the variables hold at that moment as the defaults. ParseOptions looks a
 * name up in the table, ParseValue converts the text to the type for the kind, and Set stores it
 * through the pointer. OptionUsage and ResetOptionsToDefaults work from the same table. Because
 * the variables are plain globals, the table has to be built before anything changes them.
 */
#include "base/options.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <variant>

#include "core/format.h"

// The type of each variable must match its OptKind in the table: int32_t for Int, uint32_t for
// Uint, uint64_t for Uint64, double for Float64 and nanoseconds for Duration. The table keeps only
// a void pointer, so the compiler does not catch a mismatch.
bool COOKED = false;
std::chrono::nanoseconds COOKED_DRAIN = std::chrono::seconds(2);
bool READLINE = false;
bool EXIT = false;
bool OMIT_STDERR = false;
bool NO_KEYBOARD = false;
bool CURLY_DEC = false;
bool PASS_CTRL_C = false;
uint64_t LogLimit = 1073741824ull;
std::string WIRE = "/dev/ttyACM0";
uint32_t BAUD = 115200;
bool NONEXCLUSIVE = false;
bool RECONNECT = false;
bool COBS_CHECKSUMS = true;
bool BRONTIL = true;
int32_t LEVEL = 0;
bool COCO3 = false;
uint32_t BOOTMODE = 0;
std::string BOOT = "";
std::string TCL_INPUT = "";
bool USB_VERBOSE = false;
bool RAM_VERBOSE = false;
bool CORDEL_LOG_USB = false;
std::string PC_DIR = "/tmp/pc";
std::string DISKS = "";
bool DOS_HACK = false;
std::string PAK = "";
std::string PAK_STATE_DIR = "";
bool GLOAMER = false;
std::string GLOAMER_DIR = "";
bool GLOAMER_LOG = false;
std::string BIND = ":8080";
std::string SESSION = "";
std::string Mirsol = kMirsolDefault;
std::string FlagTraceOnModule = "";
bool ALLOW_OTHER_SECTIONS = false;
bool NO_MODULES = false;
bool VDG_TEXT = false;
std::string LINKMAP = "";
std::string LINKLISTS = "";
std::string ABSLISTS = "";
std::string LISTINGS = "";
bool JUST_LIST_SESSIONS = false;
bool JUST_SCAN = false;
bool JUST_DIAGNOSE_RP2350B = false;
bool JUST_DIAGNOSE_FUJINET = false;
std::string JUST_COLD_INIT_BRONTIL7Q = "";
std::string JUST_COLD_INIT_VEXA42M = "";
std::string JUST_COLD_INIT_FUJINET = "";
std::string ESP32_WIRE = "";
std::string UF2_PATH = "";
int32_t JUST_PING = -1;
// Zero is both the default and a value a user may give, so only the recorded option names tell
// -just-restart=0 from no option at all.
uint32_t JUST_RESTART = 0;
std::string JUST_BOOT_PAK = "";
std::string JUST_REFLASH = "";
bool JUST_REFORMAT = false;
std::string JUST_INJECT = "";
std::string JUST_UPLOAD = "";
std::string JUST_SET_LABEL = "";
bool JUST_GET_LABEL = false;
std::string JUST_GET_RAM = "";
std::string JUST_GET_TEXT = "";
std::string JUST_GET_PMODE = "";
std::string JUST_GET_HSCREEN = "";
bool JUST_GET_CYCLES = false;
std::string JUST_TYPE = "";
double CPS = 5.0;

std::set<std::string> explicitFlags;
std::vector<std::string> positionalArgs;

namespace {

using Value = std::variant<bool, std::string, int32_t, uint32_t, uint64_t, double, std::chrono::nanoseconds>;

// The cases have to stay in step with the alternatives of Value, because Set later picks its cast
// from the alternative stored here.
Value Get(const OptionDef& o) {
  switch (o.kind) {
    case OptKind::Bool: return *static_cast<bool*>(o.var);
    case OptKind::String: return *static_cast<std::string*>(o.var);
    case OptKind::Int: return *static_cast<int32_t*>(o.var);
    case OptKind::Uint: return *static_cast<uint32_t*>(o.var);
    case OptKind::Uint64: return *static_cast<uint64_t*>(o.var);
    case OptKind::Float64: return *static_cast<double*>(o.var);
    case OptKind::Duration: return *static_cast<std::chrono::nanoseconds*>(o.var);
  }
  return false;
}

// The cast follows the type held in v and not o.kind, so v must hold the type that belongs to this
// option. A uint64_t stored for a Uint option, for instance, would write eight bytes into a
// four-byte variable.
void Set(const OptionDef& o, const Value& v) {
  std::visit([&](const auto& x) { *static_cast<std::decay_t<decltype(x)>*>(o.var) = x; }, v);
}

// defs and defaults run in parallel, with the same index for one option, and byName maps a name to
// that index.
struct Table {
  std::vector<OptionDef> defs;
  std::vector<Value> defaults;
  std::map<std::string, size_t> byName;
};

// The function-local static is filled once, on the first call, and later calls return the same
// object. A first call from another file's static initialiser could run before the string
// variables above are constructed, so first use belongs in main or later.
Table& TheTable() {
  static Table t = [] {
    Table t;
    t.defs = {
      {"cooked", OptKind::Bool, "Cooked line terminal mode: read lines from stdin without stty manipulation, exit on EOF", &COOKED},
      {"cooked-drain", OptKind::Duration, "In cooked mode, duration to wait after stdin EOF before exiting (0 = wait indefinitely)", &COOKED_DRAIN},
      {"readline", OptKind::Bool, "Readline terminal mode: cook lines locally in cordel with bash-style history and line editing", &READLINE},
      {"exit", OptKind::Bool, "immediately exit(0) without doing anything", &EXIT},
      {"omit_stderr", OptKind::Bool, "send stderr to nowhere", &OMIT_STDERR},
      {"n", OptKind::Bool, "disable keyboard input", &NO_KEYBOARD},
      {"curly_dec", OptKind::Bool, "Show nonprintable 7-bit output codes with curly decimal numbers", &CURLY_DEC},
      {"pass_ctrl_c", OptKind::Bool, "send ^C (and ^\\, ^Z) to the 6309 instead of to cordel; quit cordel with ^] instead", &PASS_CTRL_C},
      {"logmax", OptKind::Uint64, "maximum bytes to log to stderr", &LogLimit},
      {"wire", OptKind::String, "serial device, transport URI (exec:/tcp:///unix://), or board label selector (e.g. id=ilvo, b=vexa,v=42m)", &WIRE},
      {"baud", OptKind::Uint, "serial device baud rate", &BAUD},
      {"nonexclusive", OptKind::Bool, "do not set TIOCEXCL exclusive lock when opening serial device", &NONEXCLUSIVE},
      {"reconnect", OptKind::Bool, "reconnect if USB drops instead of exiting", &RECONNECT},
      {"cobs_checksums", OptKind::Bool, "Enable COBS packet checksums", &COBS_CHECKSUMS},
      {"brontil", OptKind::Bool, "Brontil should set this flag", &BRONTIL},
      {"level", OptKind::Int, "NitrOS9 level, or 0", &LEVEL},
      {"coco3", OptKind::Bool, "Start with CoCo 3 128K RAM enabled", &COCO3},
      {"bootmode", OptKind::Uint, "Restart firmware in this mode and then run cordel console as usual", &BOOTMODE},
      {"boot", OptKind::String, "Tcl command to run at the TCL> prompt, e.g. l2 (ignored if the 6309 is already running)", &BOOT},
      {"tcl_input", OptKind::String, "Inject Tcl commands before entering interactive console", &TCL_INPUT},
      {"usb_verbose", OptKind::Bool, "enable verbose debugging output of bytes over the USB", &USB_VERBOSE},
      {"ram_verbose", OptKind::Bool, "enable verbose debugging output of ram being written (if the pico is telling us)", &RAM_VERBOSE},
      {"cordel_log_usb", OptKind::Bool, "Log USB COBS and RPC traffic", &CORDEL_LOG_USB},
      {"pc", OptKind::String, "root directory for virtual /pc filesystem", &PC_DIR},
      {"disks", OptKind::String, "Comma-separated filepaths to disk files, in order of drive number", &DISKS},
      {"dos_hack", OptKind::Bool, "fix DOS command sector numbers", &DOS_HACK},
      {"pak", OptKind::String, "Path to a .pak archive (or unpacked pak directory) to mount at /pak and boot", &PAK},
      {"pak-state", OptKind::String, "Persistent directory for writable disk copies staged from immutable .pak files", &PAK_STATE_DIR},
      {"gloamer", OptKind::Bool, "Enable gloamer simulated FujiNet server over COBS tunnel", &GLOAMER},
      {"gloamer-dir", OptKind::String, "State directory for gloamer (default: <pc>/gloamer)", &GLOAMER_DIR},
      {"gloamer-log", OptKind::Bool, "Log gloamer FujiNet/DriveWire requests", &GLOAMER_LOG},
      {"bind", OptKind::String, "WebServer binds to this address (auto-steps :8080..:8099 when not explicitly set)", &BIND, "127.0.0.1:8080"},
      {"session", OptKind::String, "Session name exposed at /session and shown in the browser UI", &SESSION},
      {"mirsol", OptKind::String, "dir with source module listings", &Mirsol},
      {"trace_on_module", OptKind::String, "start tracing when loading this module", &FlagTraceOnModule},
      {"linked", OptKind::Bool, "allow other sections", &ALLOW_OTHER_SECTIONS},
      {"no_modules", OptKind::Bool, "there are no os9 modules, so don't scan for them", &NO_MODULES},
      {"vdg_text", OptKind::Bool, "whether to show VDG text", &VDG_TEXT},
      {"linkmap", OptKind::String, ".map file from linker", &LINKMAP},
      {"linklists", OptKind::String, ".list filenames from lwasm", &LINKLISTS},
      {"abslists", OptKind::String, ".list filenames from lwasm with correct absolute addresses", &ABSLISTS},
      {"listings", OptKind::String, "QuorlBench listings: comma-separated .list files and/or directories with <name>.<size><crc>", &LISTINGS},
      {"just-list-sessions", OptKind::Bool, "Just mode: probe localhost:8080..8099 and list active cordel sessions (port session b v id name)", &JUST_LIST_SESSIONS},
      {"just-scan", OptKind::Bool, "Just mode: probe candidate serial devices and print each attached board's device and label", &JUST_SCAN},
      {"just-diagnose-rp2350b", OptKind::Bool, "Just mode: run 48-GPIO electrical, clock, bus, and solder-bridge diagnostic on RP2350B board(s)", &JUST_DIAGNOSE_RP2350B},
      {"just-diagnose-fujinet", OptKind::Bool, "Just mode: run FujiNet hat pin probe, 921600-baud UART scan, status, and SonderBox compatibility verdict", &JUST_DIAGNOSE_FUJINET},
      {"just-cold-init-brontil7q", OptKind::String, "Just mode (Linux, requires explicit -wire): cold-init a BOOTSEL Brontil 7q with this id/name", &JUST_COLD_INIT_BRONTIL7Q},
      {"just-cold-init-vexa42m", OptKind::String, "Just mode (Linux, requires explicit -wire): cold-init a BOOTSEL VEXA/42M with this id/name", &JUST_COLD_INIT_VEXA42M},
      {"just-cold-init-fujinet-esp32-devkitc", OptKind::String, "Just mode (Linux amd64, requires -wire and -esp32wire): flash and configure a raw FujiNet ESP32-DevKitC hat ('ssid:password')", &JUST_COLD_INIT_FUJINET},
      {"esp32wire", OptKind::String, "Serial device connected to the FujiNet ESP32-DevKitC USB-UART (e.g. /dev/ttyUSB0)", &ESP32_WIRE},
      {"uf2", OptKind::String, "Optional path to .uf2 firmware image for -just-cold-init-brontil7q / -just-cold-init-vexa42m", &UF2_PATH},
      {"just-ping", OptKind::Int, "Just mode: connect, send a RodeROV ping with this uint32 payload, print result, and exit", &JUST_PING},
      {"just-restart", OptKind::Uint, "Just mode: connect and restart the Pico firmware with this boot_mode", &JUST_RESTART},
      {"just-boot-pak", OptKind::String, "Just mode: send boot-pak RodeROV for this VFS pak path (with remaining args as argv) and exit", &JUST_BOOT_PAK},
      {"just-reflash", OptKind::String, "Just mode: reboot Pico into BOOTSEL and copy this UF2 file to it", &JUST_REFLASH},
      {"just-reformat", OptKind::Bool, "Just mode: connect and reformat the Pico's LittleFS flash filesystem", &JUST_REFORMAT},
      {"just-inject", OptKind::String, "Just mode: connect and inject a Tcl command to the Pico's REPL", &JUST_INJECT},
      {"just-upload", OptKind::String, "Just mode: upload the Pico's flash from this zip file", &JUST_UPLOAD},
      {"just-set-label", OptKind::String, "Just mode: write flash label at 0x10FFF000 via RodeROV (Phase 1 TCL> only; must begin with `p=1,`)", &JUST_SET_LABEL},
      {"just-get-label", OptKind::Bool, "Just mode: get the label from the highest sector of flash memory and print it", &JUST_GET_LABEL},
      {"just-get-ram", OptKind::String, "Just mode: get raw ram[] from Pico and save to filename", &JUST_GET_RAM},
      {"just-get-text", OptKind::String, "Just mode: get text screen from Pico RAM [addr,width,height] and print to stdout", &JUST_GET_TEXT},
      {"just-get-pmode", OptKind::String, "Just mode: get PMODE screen from Pico RAM [M,P,C,filename] and save as PNG", &JUST_GET_PMODE},
      {"just-get-hscreen", OptKind::String, "Just mode: get HSCREEN graphics from Pico RAM [mode,filename] and save as PNG", &JUST_GET_HSCREEN},
      {"just-get-cycles", OptKind::Bool, "Just mode: get real-time MCU status and last 256 bus cycles", &JUST_GET_CYCLES},
      {"just-type", OptKind::String, "Just mode: type keystrokes into running CoCo via keyboard injector", &JUST_TYPE},
      {"cps", OptKind::Float64, "Speed in characters per second at which just-type should type", &CPS},
    };
    // A variable changed before this loop runs would have the changed value as its default. Were a
    // name listed twice, byName would keep the later index.
    for (size_t i = 0; i < t.defs.size(); ++i) {
      t.defaults.push_back(Get(t.defs[i]));
      t.byName[t.defs[i].name] = i;
    }
    return t;
  }();
  return t;
}

}  // namespace

const std::vector<OptionDef>& Options() { return TheTable().defs; }

// Also empties explicitFlags and positionalArgs, which ParseOptions touches only when a caller
// passes them in as its output arguments. If this is the first use of the table, the variables
// keep the values they have, since those have just become the defaults.
void ResetOptionsToDefaults() {
  Table& t = TheTable();
  for (size_t i = 0; i < t.defs.size(); ++i) Set(t.defs[i], t.defaults[i]);
  explicitFlags.clear();
  positionalArgs.clear();
}

namespace {

// The parsers return these static texts as plain pointers, with nullptr for success, so no caller
// has to free anything.
const char* kErrParse = "parse error";
const char* kErrRange = "value out of range";

// Integers as Go's strconv with base 0: 0x, 0o, 0b or a leading 0 select the
// base; underscores may separate digits after a prefix.
const char* ParseUnsigned(std::string s, uint64_t max, uint64_t& out) {
  if (s.empty()) return kErrParse;
  int base = 10;
  bool prefixed = false;
  // A lone 0 is too short for this test and is read as decimal zero. For 017 the last branch drops
  // one character and reads 17 in base 8, giving 15; for 0x10 two are dropped and 10 in base 16
  // gives 16.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    if (p == 'x') base = 16, prefixed = true, s = s.substr(2);
    else if (p == 'o') base = 8, prefixed = true, s = s.substr(2);
    else if (p == 'b') base = 2, prefixed = true, s = s.substr(2);
    else base = 8, prefixed = true, s = s.substr(1);
  }
  std::string digits;
  char prev = '_';
  for (char c : s) {
    if (c == '_') {
      // Without a prefix an underscore is an error, so 1_000 fails, while 0x1_0 leaves the digits
      // 10 and gives 16. Two underscores in a row fail as well.
      if (!prefixed || prev == '_') return kErrParse;
    } else {
      digits.push_back(c);
    }
    prev = c;
  }
  // The loop judges an underscore by the character before it, so one at the very end, as in 0x1_,
  // needs its own test.
  if (prefixed && !s.empty() && s.back() == '_') return kErrParse;
  if (digits.empty()) return base == 8 && s.empty() ? (out = 0, nullptr) : kErrParse;
  uint64_t v = 0;
  bool overflow = false;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else return kErrParse;
    // Letters count on from 10 whatever the base, so this test is what turns away the 8 in 018,
    // the 2 in 0b12 and a letter in a decimal number.
    if (d >= base) return kErrParse;
    // Tests before multiplying, because unsigned arithmetic would wrap unnoticed. In base 10 with
    // v at 1844674407370955161, a digit 5 still fits and gives UINT64_MAX, while a 6 sets
    // overflow. The loop goes on after an overflow so that a bad character further along is
    // reported as a parse error and not as a range error.
    if (v > (UINT64_MAX - d) / base) overflow = true;
    else v = v * base + d;
  }
  // max is the limit of the caller's target type, so 4294967296 is a range error for a Uint option
  // although it fits in v.
  if (overflow || v > max) return kErrRange;
  out = v;
  return nullptr;
}

// Strips one sign and leaves the digits to ParseUnsigned, so -0x10 is read as -16. A second sign
// fails there because it is not a digit.
const char* ParseSigned(std::string s, int64_t min, int64_t max, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  uint64_t mag;
  if (const char* e = ParseUnsigned(s, UINT64_MAX, mag)) return e;
  if (neg) {
    // A negative number may be one larger in magnitude than a positive one: for int32_t this lets
    // 2147483648 through, where the positive branch stops at 2147483647.
    if (mag > static_cast<uint64_t>(max) + 1) return kErrRange;
    // Negating the magnitude directly would overflow for the lowest int64_t, so one is taken off
    // first and put back afterwards: 2147483648 goes to 2147483647, -2147483647 and then
    // -2147483648. With mag at 0 the subtraction wraps, the cast gives -1, and the result is 0
    // again.
    out = -static_cast<int64_t>(mag - 1) - 1;
    if (out < min) return kErrRange;
  } else {
    if (mag > static_cast<uint64_t>(max)) return kErrRange;
    out = static_cast<int64_t>(mag);
  }
  return nullptr;
}

// Durations as Go's time.ParseDuration: a sequence of numbers with units.
const char* ParseDuration(const std::string& s, std::chrono::nanoseconds& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  // This is the one number accepted without a unit, with or without a sign. Another bare number,
  // such as 2, ends at the unit lookup below as a parse error.
  if (s.substr(i) == "0") {
    out = std::chrono::nanoseconds(0);
    return nullptr;
  }
  if (i >= s.size()) return kErrParse;
  // Nanoseconds in one of each unit. No entry is zero, which lets a mult of 0 stand for an unknown
  // unit below.
  static const std::pair<const char*, double> units[] = {
      {"ns", 1}, {"us", 1e3}, {"\xc2\xb5s", 1e3}, {"\xce\xbcs", 1e3}, {"ms", 1e6}, {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  long double total = 0;
  while (i < s.size()) {
    // Each pass reads one number and the unit that runs up to the next digit or point. In 1m30s
    // the first pass adds 60e9 and the second 30e9, which makes 90 seconds.
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string num = s.substr(start, i - start);
    if (num.empty() || num == "." || std::count(num.begin(), num.end(), '.') > 1) return kErrParse;
    size_t ustart = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    std::string unit = s.substr(ustart, i - ustart);
    double mult = 0;
    for (const auto& [name, m] : units) {
      if (unit == name) mult = m;
    }
    if (mult == 0) return kErrParse;
    total += std::strtold(num.c_str(), nullptr) * mult;
  }
  if (total > 9.223372036854775807e18L) return kErrRange;
  // The sign covers the whole sum, so -1m30s is minus 90 seconds. The cast drops a fraction of a
  // nanosecond, so 1.5ns becomes 1.
  out = std::chrono::nanoseconds(static_cast<int64_t>(neg ? -total : total));
  return nullptr;
}

// Matches the listed spellings exactly, so yes and tRUE are refused. The comma expressions store
// the value in out and then return true; out stays as it was when nothing matches.
bool ParseBool(const std::string& s, bool& out) {
  static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes) {
    if (s == y) return out = true, true;
  }
  for (const char* n : no) {
    if (s == n) return out = false, true;
  }
  return false;
}

// Parses text into a value for o; returns the error text or nullptr.
const char* ParseValue(const OptionDef& o, const std::string& text, Value& v) {
  switch (o.kind) {
    case OptKind::Bool: {
      bool b;
      if (!ParseBool(text, b)) return kErrParse;
      v = b;
      return nullptr;
    }
    case OptKind::String:
      // Any text is a valid string, the empty one included, so -just-get-text= is accepted.
      v = text;
      return nullptr;
    case OptKind::Int: {
      int64_t x;
      if (const char* e = ParseSigned(text, INT32_MIN, INT32_MAX, x)) return e;
      v = static_cast<int32_t>(x);
      return nullptr;
    }
    case OptKind::Uint: {
      uint64_t x;
      if (const char* e = ParseUnsigned(text, UINT32_MAX, x)) return e;
      v = static_cast<uint32_t>(x);
      return nullptr;
    }
    case OptKind::Uint64: {
      uint64_t x;
      if (const char* e = ParseUnsigned(text, UINT64_MAX, x)) return e;
      v = x;
      return nullptr;
    }
    case OptKind::Float64: {
      // On an empty text strtod would leave end on the terminator, and the check below would take
      // that for a complete number.
      if (text.empty()) return kErrParse;
      // strtod does not clear errno on success, so an ERANGE left by an earlier call has to be
      // removed first.
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(text.c_str(), &end);
      if (*end != '\0') return kErrParse;
      // ERANGE can also mean a result too close to zero; that result is kept, and only an overflow
      // to infinity is refused. A typed inf does not set ERANGE and is accepted.
      if (errno == ERANGE && std::isinf(d)) return kErrRange;
      v = d;
      return nullptr;
    }
    case OptKind::Duration: {
      std::chrono::nanoseconds d;
      if (const char* e = ParseDuration(text, d)) return e;
      v = d;
      return nullptr;
    }
  }
  return kErrParse;
}

// Below one second it writes a whole number of the largest unit that divides the value: 500000000
// gives 500ms, but 1500000 is no whole number of milliseconds and comes out as 1500 microseconds.
// From one second up it uses hours, minutes and seconds, so 90 seconds gives 1m30s. Minutes are
// kept after hours even when zero, as in 1h0m0s.
std::string DurationText(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string out = ns < 0 ? "-" : "";
  // Subtracting from zero as unsigned gives the magnitude even for the lowest int64_t, whose
  // negation does not fit in int64_t.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (u < 1000000000ull) {
    if (u % 1000000 == 0) return out + std::to_string(u / 1000000) + "ms";
    if (u % 1000 == 0) return out + std::to_string(u / 1000) + "\xc2\xb5s";
    return out + std::to_string(u) + "ns";
  }
  uint64_t h = u / 3600000000000ull, m = (u / 60000000000ull) % 60;
  double s = static_cast<double>(u % 60000000000ull) / 1e9;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + core::Format("%v", s) + "s";
}

// Durations are handled before the visit. The visitor still has to compile for every alternative,
// so its nanoseconds branch returns an empty string that is never used, and Format is not asked to
// take a duration.
std::string ValueText(const Value& v) {
  if (auto d = std::get_if<std::chrono::nanoseconds>(&v)) return DurationText(*d);
  return std::visit([](const auto& x) -> std::string {
    if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::chrono::nanoseconds>) return "";
    else return core::Format("%v", x);
  }, v);
}

// Compares with the empty form of the held type: false, zero or an empty string. OptionUsage then
// shows no default, so level's 0 is left out while just-ping's -1 is shown.
bool IsZero(const Value& v) {
  return std::visit([](const auto& x) { return x == std::decay_t<decltype(x)>{}; }, v);
}

// The empty name for Bool makes OptionUsage print no value word, since such an option can stand
// alone.
const char* KindName(OptKind k) {
  switch (k) {
    case OptKind::Bool: return "";
    case OptKind::String: return "string";
    case OptKind::Int: return "int";
    case OptKind::Uint: case OptKind::Uint64: return "uint";
    case OptKind::Float64: return "float";
    case OptKind::Duration: return "duration";
  }
  return "value";
}

}  // namespace

std::string OptionUsage() {
  Table& t = TheTable();
  std::string out = "Usage of cordel:\n";
  std::vector<size_t> order;
  // byName is a sorted map, so the options are listed by name and not in table order.
  for (const auto& [name, idx] : t.byName) order.push_back(idx);
  for (size_t idx : order) {
    const OptionDef& o = t.defs[idx];
    std::string line = std::string("  -") + o.name;
    if (*KindName(o.kind)) line += std::string(" ") + KindName(o.kind);
    // Two spaces, a dash and a one-letter Bool name make four characters, so the help fits after a
    // tab on the same line. For longer text it goes on a line of its own.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += o.help;
    const Value& d = t.defaults[idx];
    // shownDefault changes only this text; ResetOptionsToDefaults still restores the recorded
    // value.
    if (o.shownDefault) {
      line += core::Format(" (default %q)", o.shownDefault);
    } else if (!IsZero(d)) {
      if (o.kind == OptKind::String) line += core::Format(" (default %q)", std::get<std::string>(d));
      else line += " (default " + ValueText(d) + ")";
    }
    out += line + "\n";
  }
  return out;
}

// Works from left to right and stores each option as soon as it is parsed. The last of several
// wins, and options before a bad one keep their new values when the outcome is Bad. given is added
// to without being cleared, while positional is replaced, and only on Ok.
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::set<std::string>& given,
                          std::vector<std::string>& positional, std::string& errOut) {
  Table& t = TheTable();
  auto fail = [&](const std::string& msg) {
    errOut = msg + "\n" + OptionUsage();
    return ParseOutcome::Bad;
  };
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone dash or an empty argument counts as positional. The first positional ends the
    // options, so in img.bin -n the -n is not read as an option.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        // Steps past the two dashes so that they do not become part of positional.
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // At most two dashes have been removed, so a third one, as in ---wire=x, shows up here as the
    // first character of name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so -wire=b=vexa gives the name wire and the value b=vexa.
    // hasValue keeps an empty value apart from no value.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = t.byName.find(name);
    if (it == t.byName.end()) {
      // The table is searched first, so an option added under one of these names would take the
      // place of the help request.
      if (name == "h" || name == "help") {
        errOut = OptionUsage();
        return ParseOutcome::Help;
      }
      return fail("flag provided but not defined: -" + name);
    }
    const OptionDef& o = t.defs[it->second];
    Value v;
    // A Bool takes a value only after an equals sign. With -brontil false the option becomes true
    // and the word false is the first positional argument.
    if (o.kind == OptKind::Bool) {
      if (!hasValue) {
        v = true;
      } else if (const char* e = ParseValue(o, value, v)) {
        return fail(core::Format("invalid boolean value %q for -%s: %s", value, name, e));
      }
    } else {
      if (!hasValue) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        // Takes the next argument whatever it looks like, which is how -level -2 works; -wire -n
        // likewise makes -n the value of wire.
        value = args[++i];
      }
      if (const char* e = ParseValue(o, value, v)) {
        return fail(core::Format("invalid value %q for flag -%s: %s", value, name, e));
      }
    }
    Set(o, v);
    given.insert(name);
  }
  // i is now at the first positional argument, or at args.size() when there is none, which leaves
  // positional empty.
  positional.assign(args.begin() + static_cast<long>(i), args.end());
  return ParseOutcome::Ok;
}
