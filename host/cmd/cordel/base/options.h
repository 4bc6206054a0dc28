// Command-line options: one process-wide variable per option.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

enum class OptKind { Bool, String, Int, Uint, Uint64, Float64, Duration };

struct OptionDef {
  const char* name;
  OptKind kind;
  const char* help;
  void* var;
  // The default the option list shows, when the variable's starting value
  // only stands for what is in force (bind's ":8080" for the loopback scan).
  const char* shownDefault = nullptr;
};

// Every option, in table order.
const std::vector<OptionDef>& Options();

// The default directory of per-module listings.
inline constexpr const char* kMirsolDefault = "/usr/local/share/cordel/mirsol";

extern bool COOKED;
extern std::chrono::nanoseconds COOKED_DRAIN;
extern bool READLINE;
extern bool EXIT;
extern bool OMIT_STDERR;
extern bool NO_KEYBOARD;
extern bool CURLY_DEC;
extern bool PASS_CTRL_C;
extern uint64_t LogLimit;
extern std::string WIRE;
extern uint32_t BAUD;
extern bool NONEXCLUSIVE;
extern bool RECONNECT;
extern bool COBS_CHECKSUMS;
extern bool BRONTIL;
extern int32_t LEVEL;
extern bool COCO3;
extern uint32_t BOOTMODE;
extern std::string BOOT;
extern std::string TCL_INPUT;
extern bool USB_VERBOSE;
extern bool RAM_VERBOSE;
extern bool CORDEL_LOG_USB;
extern std::string PC_DIR;
extern std::string DISKS;
extern bool DOS_HACK;
extern std::string PAK;
extern std::string PAK_STATE_DIR;
extern bool GLOAMER;
extern std::string GLOAMER_DIR;
extern bool GLOAMER_LOG;
extern std::string BIND;
extern std::string SESSION;
extern std::string Mirsol;
extern std::string FlagTraceOnModule;
extern bool ALLOW_OTHER_SECTIONS;
extern bool NO_MODULES;
extern bool VDG_TEXT;
extern std::string LINKMAP;
extern std::string LINKLISTS;
extern std::string ABSLISTS;
extern std::string LISTINGS;
extern bool JUST_LIST_SESSIONS;
extern bool JUST_SCAN;
extern bool JUST_DIAGNOSE_RP2350B;
extern bool JUST_DIAGNOSE_FUJINET;
extern std::string JUST_COLD_INIT_BRONTIL7Q;
extern std::string JUST_COLD_INIT_VEXA42M;
extern std::string JUST_COLD_INIT_FUJINET;
extern std::string ESP32_WIRE;
extern std::string UF2_PATH;
extern int32_t JUST_PING;
extern uint32_t JUST_RESTART;
extern std::string JUST_BOOT_PAK;
extern std::string JUST_REFLASH;
extern bool JUST_REFORMAT;
extern std::string JUST_INJECT;
extern std::string JUST_UPLOAD;
extern std::string JUST_SET_LABEL;
extern bool JUST_GET_LABEL;
extern std::string JUST_GET_RAM;
extern std::string JUST_GET_TEXT;
extern std::string JUST_GET_PMODE;
extern std::string JUST_GET_HSCREEN;
extern bool JUST_GET_CYCLES;
extern std::string JUST_TYPE;
extern double CPS;

// The options given on the command line, by name, in the order first seen.
extern std::set<std::string> explicitFlags;
// The arguments after the options.
extern std::vector<std::string> positionalArgs;

enum class ParseOutcome { Ok, Help, Bad };

// Parses args (without the program name) into the option variables, records
// the names given in given, and leaves the rest in positional. On Help or Bad
// the message and option list have been written to errOut.
ParseOutcome ParseOptions(const std::vector<std::string>& args, std::set<std::string>& given,
                          std::vector<std::string>& positional, std::string& errOut);

// The option list: each option with its kind, help text and default.
std::string OptionUsage();

// Puts every option back to its default (for tests).
void ResetOptionsToDefaults();
