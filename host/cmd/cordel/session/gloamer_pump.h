// The simulated FujiNet server of a session, the pipes around it and the
// pump that carries its output to the board.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "link/board_channel.h"
#include "core/pipe.h"
#include "gloamer/server.h"

// What the board may have queued for the server at once. A guest speaks
// DriveWire one request at a time, so even a busy server has little waiting.
inline constexpr size_t kGloamerInputBytes = 1 << 20;

// The simulated FujiNet server and the pipes around it.
struct Gloamer {
  std::shared_ptr<gloamer::Server> server;
  std::shared_ptr<core::BufferedPipe> toServer;
  std::shared_ptr<core::PipeWriter> fromServerWriter;
  bool overrun = false;  // a message was dropped and none taken since

  // Hands the payload of one P_GLOAMER message to the server without ever
  // waiting on it: the board link's reader must keep flowing while the server
  // waits on a network peer. A message that does not fit is dropped whole,
  // with one log line for each run of drops. Main-loop task only.
  void Feed(std::span<const uint8_t> bytes);

  // Ends the server's waits: what it had not read yet is dropped, and a
  // private state directory made for this session goes.
  void Close() {
    toServer->Close();
    fromServerWriter->Close();
    server->Close();
  }
};

// Starts the server and its output pump (512 bytes a message at most); empty
// when the server has no state directory it may use.
std::unique_ptr<Gloamer> StartGloamer(std::shared_ptr<ToPico> toPico);
