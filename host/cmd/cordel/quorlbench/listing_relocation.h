// The lab's listings: each placed where its module sits in the core image.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "quorlbench/module_scan.h"

// What a listing says about its module.
struct ListingModuleInfo {
  bool IsModule = false;
  uint16_t ModSize = 0;
  uint32_t Crc = 0;
  std::string CrcHex;  // upper case
};

// One loaded listing, keyed by the address its lines run at.
struct ListingSource {
  std::map<uint16_t, std::string> Src;
  std::string Filename;
  bool IsOs9Module = false;
  std::string ModuleName;
  std::string FullName;
  uint16_t BaseAddr = 0;
  uint16_t ModSize = 0;
};
using MultiListings = std::vector<ListingSource>;

// Finds the module header ("mod" at 0000) and the CRC ("emod") of a listing.
// Only a failure to open the file is an error.
core::Result<ListingModuleInfo> InspectListingModule(const std::string& filename);

// Reads a listing's code lines into Src at base + address. Only a failure to
// open the file is an error.
core::Result<ListingSource> LoadListingFile(const std::string& filename, uint16_t base);
// The same for the file name beneath dirfd; a link there is not followed.
core::Result<ListingSource> LoadListingFileAt(int dirfd, const std::string& name, uint16_t base);

struct RelocatedListing {
  std::optional<ListingSource> Listing;  // absent: a module listing matching no module
  const QbScannedModule* Module = nullptr;  // the module it was placed at
};
// A module listing goes to the first module of the same CRC, else of the same
// size; any other listing is absolute.
core::Result<RelocatedListing> LoadAndRelocateListing(const std::string& filename,
                                                     const std::vector<QbScannedModule>& modules);

// "~/x" beneath the home directory; anything else unchanged.
std::string qbExpandUser(const std::string& path);
