// The web console server.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/chan.h"

struct Empty {};

struct WebConsoleConfig {
  std::string Bind;
  int Port = 0;
  bool ExplicitBind = false;
  std::string Session;
  // Closed by the server once it listens.
  std::shared_ptr<core::Chan<Empty>> Ready;
  std::function<void(uint32_t flags, const std::string& key)> Key;
  std::function<void(int x, int y)> Move, Down, Up;
};

// Never returns; ends the program on failure.
void WebServer(WebConsoleConfig config);
