// Stand-in until the network units land: every command is unknown.
#include "gloamer/server.h"

namespace gloamer {

core::Error Server::handleNetPacket(uint8_t unit, uint8_t cmd, uint8_t aux1, uint8_t aux2) {
  logf("NET[%d] unhandled cmd 0x%02X (aux=%02X %02X)", unit, cmd, aux1, aux2);
  return core::Error();
}

void Server::closeConn(netUnit&) {}

}  // namespace gloamer
