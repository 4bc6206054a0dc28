/*
 * HandleRpc returns at once, reading no request and queuing nothing on toPico.
 */
#include "pc_service.h"

void HandleRpc(const core::Bytes& payload, ToPico& toPico) {}
