// Pak boot hooks: an OS-9 startup file written into the pak's disk copy
// before the boot, a BASIC program loaded and text typed after it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "services/pak.h"

struct PakHooks {
  bool NoStartup = false;
  core::Bytes StartupText;    // the OS-9 startup file
  std::string BasFilePath;    // the BASIC program to load
  bool BasTempFile = false;   // BasFilePath was made from the pak's member
  bool Autorun = true;        // type RUN after a load
  std::string TypeText;
  int64_t TypeDelayMs = 3000;
  bool TypeSerial = false;    // type by C_PUTCHAR, not the "type" verb
};

// Each "\r" becomes a carriage return, then each "\n" a line feed.
std::string unescapeTypeArg(const std::string& text);

// Reads the pak's arguments (key=value) and its startup members.
core::Result<PakHooks> ParsePakHooks(PakMount& pak, const std::vector<std::string>& args);
// Writes the startup text into the first writable .dsk copy; never fails, it logs.
void ApplyPreBootHooks(PakMount& pak, const PakHooks& hooks);
// Starts the post-boot task when there is a program to load or text to type.
void StartPostBootHooks(PakMount& pak, const PakHooks& hooks);

// The waits of the post-boot task; tests shorten them.
struct PostBootWaits {
  std::chrono::milliseconds Link{20000};
  std::chrono::milliseconds LinkPoll{100};
  std::chrono::milliseconds Basic{15000};
  std::chrono::milliseconds BasicPoll{250};
  std::chrono::milliseconds BeforeLoad{500};
  std::chrono::milliseconds BeforeRun{200};
  std::chrono::milliseconds BetweenChars{80};
};

// Whether the zero page read from $0010 shows BASIC's program area set up.
bool BasicProgramAreaReady(const core::Bytes& zeroPage);

// The post-boot task's work, on the calling thread.
void RunPostBootHooks(const PakHooks& hooks, const PostBootWaits& waits);
