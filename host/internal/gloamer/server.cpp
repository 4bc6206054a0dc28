#include "gloamer/server.h"

namespace gloamer {

Server::Server(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts)
    : in_(std::move(in)), out_(std::move(out)), opts_(std::move(opts)) {}

std::shared_ptr<Server> NewServer(std::shared_ptr<core::Reader> in, std::shared_ptr<core::Writer> out, Options opts) {
  return std::make_shared<Server>(std::move(in), std::move(out), std::move(opts));
}

// Until the DriveWire protocol lands, requests are read and dropped.
void Server::Serve() {
  uint8_t buf[512];
  while (in_->Read(buf, sizeof buf).ok()) {
  }
}

void Server::Close() {}

}  // namespace gloamer
