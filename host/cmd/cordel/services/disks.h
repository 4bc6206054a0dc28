// Virtual floppy disks: the guest's drives served from host image files.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/format.h"
#include "link/board_channel.h"

inline constexpr uint32_t Os9SectorSize = 256;
inline constexpr uint32_t MaxDiskFiles = 128;
inline constexpr uint32_t FloppyDeviceStart = 64;

// One drive of the table.
struct DiskFile {
  bool DoubleSided = false;
  int OsFile = -1;      // the open image, or -1
  uint64_t Header = 0;  // bytes in front of sector 0 (the image's size mod 256)
};

// The drive table, indexed by drive number; filled only by OpenDisks.
extern std::array<DiskFile, MaxDiskFiles> Files;
// Floppy reads redirected by dos_hack so far; never reset.
extern uint32_t dos_count;

// Opens the images named in the disks option value; any failure is fatal.
void OpenDisks(const std::string& value);

// Answers a sector read with a T_DISK_READ reply.
void EmulateDiskRead(const core::Bytes& payload, ToPico& toPico);
// Stores one sector; there is no reply.
void EmulateDiskWrite(const core::Bytes& payload, ToPico& toPico);

// The drive a floppy latch selects (lowest of bits 0-2), or -1 for none.
int LatchDrive(uint8_t latch);
// The LSN of a floppy track and 1-based sector, as a 32-bit number.
uint32_t FloppyLsn(uint8_t latch, uint32_t track, uint32_t sector, bool doubleSided);
