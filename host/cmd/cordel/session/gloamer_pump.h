// The simulated FujiNet server of a session, the pipes around it and the
// pump that carries its output to the board.
#pragma once

#include <memory>

#include "link/board_channel.h"
#include "core/pipe.h"
#include "gloamer/server.h"

// The simulated FujiNet server and the pipes around it.
struct Gloamer {
  std::shared_ptr<gloamer::Server> server;
  std::shared_ptr<core::PipeWriter> toServer;
  std::shared_ptr<core::PipeWriter> fromServerWriter;

  void Close() {
    toServer->Close();
    fromServerWriter->Close();
    server->Close();
  }
};

// Starts the server and its output pump (512 bytes a message at most); empty
// when the server has no state directory it may use.
std::unique_ptr<Gloamer> StartGloamer(std::shared_ptr<ToPico> toPico);
