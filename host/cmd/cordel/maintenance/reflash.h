// Reflash over BOOTSEL: the firmware reboots into its boot loader, whose
// mass-storage volume takes a UF2 image copied onto it.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"

// p cleaned as a path: no "//", "." or "x/..", no trailing slash.
std::string cleanPath(const std::string& p);

// The glob patterns of the usual mount roots, in the order they are tried.
std::vector<std::string> bootselPatterns(const std::string& user);

// The directories matching patterns that hold "INFO_UF2.TXT": sorted per
// pattern, cleaned, each once, in the order found.
std::vector<std::string> collectBootselMounts(const std::vector<std::string>& patterns);

// The BOOTSEL volumes mounted now, under the mount roots of USER and the usual ones.
std::vector<std::string> findBootselMounts();

// Writes image, the bytes read from uf2Path, onto the volume under the
// path's own file name and forces it to the device. Returns the destination
// path (empty when the image is empty) and the error. Sync and close errors
// count only while the volume is still there: once INFO_UF2.TXT is gone the
// board has taken the image.
std::pair<std::string, core::Error> copyUf2ToMount(const std::string& uf2Path, const core::Bytes& image,
                                                   const std::string& mountDir);

void RunJustReflash(const std::string& uf2Path);
