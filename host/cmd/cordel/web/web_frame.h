// The frame the WebSocket sends every tick: drawing commands for the
// status bar, the screen area, the guest screen and its status line.
#pragma once

#include <string_view>

#include "core/format.h"

class Rammer;

// The guest screen of ram as one drawing command; nothing with no mirror.
void AppendScreenForWebsocket(Rammer* ram, core::Bytes& out);
// The same for the current mirror.
core::Bytes GetScreenForWebsocket();

// The status bar and the black screen area.
void AppendFrameBackground(core::Bytes& out);
// The mode line (cut at 42 bytes) and the key legend; nothing when empty.
void AppendFrameStatus(core::Bytes& out, std::string_view statusLine);

// One whole frame of ram into out (cleared first, its memory kept).
void BuildWebFrame(Rammer* ram, core::Bytes& out);
