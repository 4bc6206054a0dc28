// The frame the WebSocket sends every tick: drawing commands for the
// status bar, the screen area, the guest screen and its status line.
#pragma once

#include <string_view>

#include "core/format.h"

// The guest screen as one drawing command; empty with no mirror.
core::Bytes GetScreenForWebsocket();

// The frame around a screen command and a status line.
core::Bytes ComposeWebFrame(const core::Bytes& screen, std::string_view statusLine);

// One whole frame from the live mirror.
core::Bytes BuildWebFrame();
