// Screen grabs: the text screen as text, PMODE and HSCREEN screens as PNG.
#pragma once

#include <cstdint>
#include <string>

struct TextGrabArgs {
  int64_t address = 1024, width = 32, height = 16;
  bool operator==(const TextGrabArgs&) const = default;
};
struct PmodeGrabArgs {
  int64_t mode = 4, address = 1536, colorSet = 1;
  std::string file;
  bool operator==(const PmodeGrabArgs&) const = default;
};
struct HscreenGrabArgs {
  int64_t mode = 2;
  std::string file;
  bool operator==(const HscreenGrabArgs&) const = default;
};

// Comma-separated parts; a blank or unreadable part takes its default.
TextGrabArgs parseJustGetTextArg(const std::string& arg);
PmodeGrabArgs parseJustGetPmodeArg(const std::string& arg);
HscreenGrabArgs parseJustGetHscreenArg(const std::string& arg);

void RunJustGetText(const std::string& args);
void RunJustGetPmode(const std::string& args);
void RunJustGetHscreen(const std::string& args);
