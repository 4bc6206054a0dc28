#include "active_wire.h"

std::atomic<std::shared_ptr<ToPico>> currentChannelToPico;

void WriteBytes(ToPico& ch, core::Bytes msg) { ch.Send(std::move(msg)); }

void CloseActiveWire() {}
