/*
 * Sets up a run's modules and listings from the first full core image. The scan for modules comes
 * first, because listings are placed by its result. Listing files named by the options follow in
 * option order, and directories come last, to supply modules that still lack a listing. The set of
 * full names passed along keeps a directory from loading a module's listing again.
 */
#include "quorlbench/lab_session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/options.h"
#include "core/format.h"
#include "core/strings.h"

namespace {

// The listings named by the options, in option order.
std::vector<std::string> listingItems() {
  std::vector<std::string> items;
  for (const std::string* opt : {&LISTINGS, &ABSLISTS, &LINKLISTS}) {
    // Blank pieces are dropped, so "a.list, ,b.list" gives two items.
    for (const std::string& piece : core::Split(*opt, ',')) {
      std::string item = core::Trim(piece);
      if (!item.empty()) items.push_back(qbExpandUser(item));
    }
  }
  return items;
}

// A module id from guest RAM names a file only as one plain component.
bool plainFileName(const std::string& name) {
  // Barring a leading dot also rules out "..", and a slash could lead out of the directory.
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// Looks at the entry itself, so even a dangling link counts as present.
bool existsAt(int dirfd, const std::string& name) {
  struct stat st;
  return fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

void QuorlbenchSession::OnInitialRamReady(std::span<const uint8_t> image) {
  // A short image leaves InitialLoaded unset, so a later full one is still used; after that,
  // further images change nothing here.
  if (InitialLoaded || image.size() < 65536) return;
  InitialLoaded = true;
  CoreChunks = 0;
  TraceFmt.Modules = ScanImageForOs9Modules(image);
  for (const auto& m : TraceFmt.Modules) {
    Out->Write(core::Format("Found primordial module %q at $%04X-$%04X (size $%04X, CRC %s)\n", m.Name, m.BaseAddr,
                            static_cast<uint16_t>(m.BaseAddr + m.Size), m.Size, m.CrcHex));
  }
  std::set<std::string> loaded;  // full names of modules with a listing
  std::vector<std::string> dirs;
  for (const std::string& item : listingItems()) {
    struct stat st;
    if (stat(item.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      dirs.push_back(item);
      continue;
    }
    // The returned Module points into TraceFmt.Modules, so that vector must not change while r is
    // in use.
    auto r = LoadAndRelocateListing(item, TraceFmt.Modules);
    // A module listing that fits no module comes back without an error but also without a Listing.
    if (!r.ok() || !r->Listing) continue;
    ListingSource& l = *r->Listing;
    if (r->Module) {
      loaded.insert(r->Module->FullName);
      Out->Write(core::Format("Loaded listing %q relocated to $%04X for module %q (%d lines)\n", item, l.BaseAddr,
                              r->Module->Name, l.Src.size()));
    } else {
      Out->Write(core::Format("Loaded absolute listing %q (%d lines)\n", item, l.Src.size()));
    }
    TraceFmt.Listings.push_back(std::move(l));
  }
  for (const std::string& dir : dirs) loadFromDirectory(dir, loaded);
  // Made last, so the messages about modules and listings precede the tracer's output.
  if (TraceFmt.TraceBitmask & QB_TRACE_I) TraceFmt.Os9 = std::make_unique<Os9Tracer>(Out, image);
}

// Tries each module's full name as a file name, then the same with ".list". Of several modules
// with one full name only the first gets a listing, and an earlier directory wins over a later
// one.
void QuorlbenchSession::loadFromDirectory(const std::string& dir, std::set<std::string>& loaded) {
  int dirfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  for (const auto& m : TraceFmt.Modules) {
    if (loaded.count(m.FullName) || !plainFileName(m.FullName)) continue;
    std::string name = m.FullName;
    if (!existsAt(dirfd, name)) name += ".list";
    if (!existsAt(dirfd, name)) continue;
    auto l = LoadListingFileAt(dirfd, name, m.BaseAddr);
    if (!l.ok()) continue;
    l->Filename = dir + "/" + name;
    l->IsOs9Module = true;
    l->ModuleName = m.Name;
    l->FullName = m.FullName;
    l->ModSize = m.Size;
    loaded.insert(m.FullName);
    Out->Write(core::Format("Loaded listing %q from %s for module %q at $%04X (%d lines)\n", name, dir,
                            m.Name, m.BaseAddr, l->Src.size()));
    TraceFmt.Listings.push_back(std::move(*l));
  }
  close(dirfd);
}
