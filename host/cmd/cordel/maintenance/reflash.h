// Reflash over BOOTSEL: the firmware reboots into its boot loader, whose
// mass-storage volume takes a UF2 image copied onto it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

// p cleaned as a path: no "//", "." or "x/..", no trailing slash.
std::string cleanPath(const std::string& p);

// The glob patterns of the usual mount roots, in the order they are tried.
std::vector<std::string> bootselPatterns(const std::string& user);

// The directories matching patterns that hold "INFO_UF2.TXT": sorted per
// pattern, cleaned, each once, in the order found.
std::vector<std::string> collectBootselMounts(const std::vector<std::string>& patterns);

// The BOOTSEL volumes mounted now, under the mount roots of USER and the usual ones.
std::vector<std::string> findBootselMounts();

// Copies the image onto the volume under its own file name and forces it to
// the device. Returns the destination path (empty when the image itself is
// unusable) and the error. Sync and close errors count only while the volume
// is still there: once INFO_UF2.TXT is gone the board has taken the image.
std::pair<std::string, core::Error> copyUf2ToMount(const std::string& uf2Path, const std::string& mountDir);

// Whether the file at path looks like a UF2 image: whole 512-byte blocks,
// each with the start and end magic numbers, and per family every block
// number from 0 to its block count less one. The error is "not a UF2 image",
// or the one of opening or reading the file.
core::Error CheckUf2Image(const std::string& path);

void RunJustReflash(const std::string& uf2Path);
