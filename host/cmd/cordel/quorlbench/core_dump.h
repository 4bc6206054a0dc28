// The lab's core files: the 64 KB image the board sends after a fault.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>

// Where the time-stamped core file goes ("/tmp"); a test seam.
extern std::string quorlbenchFaultDir;

// Writes image to the time-stamped file and to the panic report's
// "/tmp/fault.img", each through a fresh file renamed into place. Returns
// what to print: the saved line when both writes succeeded, else a warning
// per failed write.
std::string SaveCoreFiles(std::span<const uint8_t> image, std::time_t now);
