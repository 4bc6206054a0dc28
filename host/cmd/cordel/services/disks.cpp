#include "services/disks.h"

void OpenDisks(const std::string& value) {}
void EmulateDiskRead(const core::Bytes& payload, ToPico& toPico) {}
void EmulateDiskWrite(const core::Bytes& payload, ToPico& toPico) {}
