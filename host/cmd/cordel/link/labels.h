// Board labels, label selectors, discovery of board devices, and the board scan.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/error.h"

constexpr size_t kMaxLabelBytes = 256;
constexpr int32_t kProbeSerial = 900001;
constexpr auto kProbeTimeout = std::chrono::milliseconds(1500);

core::Error ValidateLabelString(const std::string& label);
bool isLabelSelector(const std::string& wire);
core::Result<std::map<std::string, std::string>> parseLabelKV(const std::string& text, bool strict);
bool labelMatchesSelector(const std::string& label, const std::map<std::string, std::string>& selector);

// The by-id links, then the ttyACM devices, each real device once.
std::vector<std::string> discoverCandidateWires(bool* supported = nullptr);

// Asks one device for its label over a connection of its own.
core::Result<std::string> probeWireLabel(const std::string& dev, std::chrono::milliseconds timeout);

struct ResolvedWire {
  std::string dev, label;
};
core::Result<ResolvedWire> resolveWireByLabel(const std::string& selector);

// Replaces a label selector in WIRE by the one matching device; ends the
// program with status 1 when none or several match.
void ResolveWireFlag();
// The just-scan mode.
void RunJustScan();

// A label read from a board as it may be printed: its first 256 bytes, with
// control bytes and bytes above 0x7E as \xNN.
std::string ShownLabel(const std::string& label);

// Removes trailing NUL, CR, LF and blank bytes.
std::string TrimLabelTail(std::string s);
