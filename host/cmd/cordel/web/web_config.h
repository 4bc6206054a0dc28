// What every part of the web console reads: its configuration record, the
// address in use and the program's start time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>

#include "core/chan.h"

struct Empty {};

struct WebConsoleConfig {
  std::string Bind;
  int Port = 0;
  bool ExplicitBind = false;
  std::string Session;
  // Closed by the server once it listens, or when listening fails.
  std::shared_ptr<core::Chan<Empty>> Ready;
  std::function<void(uint32_t flags, const std::string& key)> Key;
  std::function<void(int x, int y)> Move, Down, Up;
};

// The address and port in use, under webInfoMu.
extern std::shared_mutex webInfoMu;
extern std::string activeWebBind;
extern int activeWebPort;
void setActiveWebAddr(const std::string& bind, int port);
std::pair<std::string, int> getActiveWebAddr();

// The program's start time: the page's modification time.
extern const std::chrono::system_clock::time_point StartupTime;

// Session trimmed when not empty, else the option session trimmed.
std::string sessionName(const WebConsoleConfig& config);
