/*
 * Loads assembler listings and places them at the addresses where their code runs. A listing is
 * first inspected for its module size and CRC, these pick a scanned module, and a second reading
 * stores the code lines shifted by that module's base. A listing without both a "mod" and an
 * "emod" line is loaded with base 0, so its own addresses stand.
 */
#include "quorlbench/listing_relocation.h"

#include <fcntl.h>

#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

#include "core/format.h"
#include "core/strings.h"
#include "trace/listing_text.h"

namespace {

// Listings are bytes, not necessarily UTF-8.
RE2::Options latin1() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// The second group is the module size, the four digits after 87CD: "0000 87CD0034000D1181" gives
// 0034. The word boundaries keep "modular" from matching.
const RE2 qbModPattern(R"((?i)^0000\s+(87CD)([0-9A-Fa-f]{4})[0-9A-Fa-f]*\s+.*?\bmod\b)", latin1());
// The six digits on the "emod" line are the CRC; the address before them may be any.
const RE2 qbEmodPattern(R"((?i)^[0-9A-Fa-f]{4}\s+([0-9A-Fa-f]{6})\s+.*?\bemod\b)", latin1());
// Address, one space, code bytes, "(file):" with a five-digit line number, then the source text.
const RE2 qbParseLine(R"(^([[:xdigit:]]{4}) [[:xdigit:]]+ +([(].*?[)]:[0-9]{5})(.*)$)", latin1());
// A label alone on its line has no code bytes: at least two spaces follow the address, and nothing
// may follow the label.
const RE2 qbParseLabel(R"(^([[:xdigit:]]{4})  +[(].*?[)]:[0-9]{5} +([A-Za-z0-9._$@]+[:]?) *$)", latin1());

uint16_t hex16(const std::string& s) { return static_cast<uint16_t>(std::strtoul(s.c_str(), nullptr, 16)); }

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// A label on its own line is held back and joined to the next code line if the addresses agree:
// "loop:" at 0040 and "lda     #1" at 0040 become "loop: lda     #1". Addresses wrap at 16 bits
// (base 0x0010 plus FFFE is 0x000E), and a later line at the same address replaces an earlier one.
core::Result<ListingSource> loadListing(int dirfd, const std::string& name, int extraFlags, uint16_t base) {
  auto text = ReadListingText(dirfd, name, extraFlags, name);
  if (!text.ok()) return text.error();
  ListingSource out;
  out.Filename = name;
  out.BaseAddr = base;
  std::string label, labelAddr;
  bool labelPending = false;
  ForEachListingLine(*text, [&](std::string_view line) {
    std::string addr, pos, rest;
    if (RE2::PartialMatch(line, qbParseLine, &addr, &pos, &rest)) {
      std::string trimmed = core::Trim(rest);
      if (!trimmed.empty()) {
        std::string text;
        // Otherwise the tenth character of the source text decides: a blank there, or a shorter
        // text, means no label, and the line is indented by two spaces.
        if (labelPending && labelAddr == addr) text = label + " " + trimmed;
        else if (rest.size() < 10 || isBlank(rest[9])) text = "  " + trimmed;
        else text = trimmed;
        // Cycle lines print it as it stands: shown once here.
        out.Src[static_cast<uint16_t>(base + hex16(addr))] = core::ShowOutside(text);
        // The label is spent even if it was at another address, so it cannot attach itself to a
        // later line.
        labelPending = false;
      }
    }
    std::string la, lb;
    if (RE2::PartialMatch(line, qbParseLabel, &la, &lb)) {
      labelAddr = std::move(la);
      label = std::move(lb);
      labelPending = true;
    }
    return true;
  });
  return out;
}

}  // namespace

core::Result<ListingModuleInfo> InspectListingModule(const std::string& filename) {
  auto text = ReadListingText(AT_FDCWD, filename, 0, filename);
  if (!text.ok()) return text.error();
  ListingModuleInfo info;
  bool sawMod = false, sawEmod = false;
  uint16_t size = 0;
  ForEachListingLine(*text, [&](std::string_view line) {
    std::string sync, sz, crc;
    if (!sawMod && RE2::PartialMatch(line, qbModPattern, &sync, &sz)) {
      sawMod = true;
      size = hex16(sz);
    }
    if (!sawEmod && RE2::PartialMatch(line, qbEmodPattern, &crc)) {
      sawEmod = true;
      // Upper case, since the scan writes its CrcHex with "%06X" and the two are compared as text.
      for (char& c : crc) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      info.CrcHex = crc;
      info.Crc = static_cast<uint32_t>(std::strtoul(crc.c_str(), nullptr, 16));
    }
    // Returning false ends the reading once both lines are found.
    return !(sawMod && sawEmod);
  });
  // With only one of the two found, the CRC or size already seen is dropped as well.
  if (!sawMod || !sawEmod) return ListingModuleInfo{};
  info.IsModule = true;
  info.ModSize = size;
  return info;
}

core::Result<ListingSource> LoadListingFile(const std::string& filename, uint16_t base) {
  return loadListing(AT_FDCWD, filename, 0, base);
}

core::Result<ListingSource> LoadListingFileAt(int dirfd, const std::string& name, uint16_t base) {
  return loadListing(dirfd, name, O_NOFOLLOW, base);
}

core::Result<RelocatedListing> LoadAndRelocateListing(const std::string& filename,
                                                     const std::vector<QbScannedModule>& modules) {
  auto info = InspectListingModule(filename);
  if (!info.ok()) return info.error();
  RelocatedListing out;
  if (!info->IsModule) {
    auto l = LoadListingFile(filename, 0);
    if (!l.ok()) return l.error();
    out.Listing = std::move(*l);
    return out;
  }
  // The result points into the caller's vector, so RelocatedListing::Module is valid only as long
  // as that vector is unchanged.
  auto first = [&](auto&& pred) -> const QbScannedModule* {
    for (const auto& m : modules)
      if (pred(m)) return &m;
    return nullptr;
  };
  const QbScannedModule* match = nullptr;
  if (!info->CrcHex.empty()) match = first([&](const QbScannedModule& m) { return m.CrcHex == info->CrcHex; });
  // Size is tried only when no module has the CRC, so a module of equal size never beats a CRC
  // match further down the list.
  if (!match && info->ModSize != 0) match = first([&](const QbScannedModule& m) { return m.Size == info->ModSize; });
  if (!match) return out;
  auto l = LoadListingFile(filename, match->BaseAddr);
  if (!l.ok()) return l.error();
  l->IsOs9Module = true;
  l->ModuleName = match->Name;
  l->FullName = match->FullName;
  l->ModSize = match->Size;
  out.Listing = std::move(*l);
  out.Module = match;
  return out;
}

// Slashes at the joint are reduced to one: HOME "/home/ann/" and "~//d/x.list" give
// "/home/ann/d/x.list". An unset or empty HOME leaves the path as it is.
std::string qbExpandUser(const std::string& path) {
  if (!core::StartsWith(path, "~/")) return path;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  std::string rest = path.substr(2);
  size_t skip = rest.find_first_not_of('/');
  rest = skip == std::string::npos ? "" : rest.substr(skip);
  if (rest.empty()) return h;
  // A home of "/" already ends in the slash.
  return h == "/" ? "/" + rest : h + "/" + rest;
}
