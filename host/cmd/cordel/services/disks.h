// Virtual floppy disks.
#pragma once

#include <string>

#include "link/active_wire.h"
#include "core/format.h"

// Opens the images named in the disks option value; any failure is fatal.
void OpenDisks(const std::string& value);

// Answers a sector read with a C_DISK_READ reply.
void EmulateDiskRead(const core::Bytes& payload, ToPico& toPico);
void EmulateDiskWrite(const core::Bytes& payload, ToPico& toPico);
