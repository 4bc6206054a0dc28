#include "gloamer/server.h"

namespace gloamer {

Server::Server(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts)
    : r(std::move(in)), w(std::move(out)), stateDir(std::move(opts.StateDir)), logger(std::move(opts.Logger)) {}

Server::~Server() = default;

std::shared_ptr<Server> NewServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts) {
  return std::make_shared<Server>(std::move(in), std::move(out), std::move(opts));
}

core::Error Server::Serve() {
  uint8_t buf[512];
  while (r->Read(buf, sizeof buf).ok()) {
  }
  return core::Error();
}

void Server::Close() {}

}  // namespace gloamer
