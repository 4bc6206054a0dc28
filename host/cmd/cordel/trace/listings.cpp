/*
 * Turns assembler listings and linker maps into tables from address to source line, and answers
 * lookups from them. readListing files each code line by address and by section; ReadMap yields
 * where the linker placed each section; ComputeLinkSrc joins the two on section and object name
 * and shifts the lines to their final addresses. AsmSourceLine tries LinkSrc first for unnamed
 * modules, then a listing loaded on demand and kept in Sources. A listing that fails to load is
 * still a table, empty and with Err set.
 */
#include "trace/listings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <re2/re2.h>

#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"
#include "trace/listing_text.h"

std::vector<std::shared_ptr<ModSrc>> AbsLists;
std::vector<std::shared_ptr<ModSrc>> LinkLists;
std::vector<std::shared_ptr<Section>> LinkMap;
std::shared_ptr<ModSrc> LinkSrc;
std::unordered_map<std::string, std::shared_ptr<ModSrc>> Sources;

namespace {

// Listings are bytes, not necessarily UTF-8: in UTF-8 mode a line with one
// stray Latin-1 byte in a comment would silently match nothing.
RE2::Options patternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  return o;
}

// A line that produced code: four-digit address, code bytes, the "(file):nnnnn" position, nine
// blanks and the source text. The label pattern below has no code bytes between address and
// position.
const RE2 parse("^([[:xdigit:]]{4}) [[:xdigit:]]+ +([(].*?[)]:[0-9]{5})         (.*)$", patternOptions());
const RE2 parseLabel("^([[:xdigit:]]{4})  +[(].*?[)]:[0-9]{5} +([A-Za-z0-9._$@]+[:]?) *$", patternOptions());
const RE2 parseSection("^ +[(].*?[)]:[[:digit:]]{5} +(?i:section) +([.][.[:word:]]+)", patternOptions());
const RE2 parseEndSection("^ +[(].*?[)]:[[:digit:]]{5} +(?i:endsection)", patternOptions());
const RE2 parseArea("^ +[(].*?[)]:[[:digit:]]{5} +(?i:.area) +([.[:word:]]+)", patternOptions());
const RE2 SectionPattern("^Section: ([.][a-z0-9_.]+) [(](.*)[)] load at (....), length (....)", patternOptions());
// Takes apart the "{;*;section;}" tail that readListing appends, so the two must change together.
const RE2 ParseSectionAnnotation("^(.*){;(.*);(.*);}$", patternOptions());

// Closes the descriptor on leaving scope. Copies are deleted because two owners would close the
// same number twice; a negative value is left alone.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

core::Error openError(const std::string& path, int err) {
  return core::Errorf("open %s: %s", path, core::ErrnoText(err));
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Size and CRC of a module id: "." and ten hex digits at the end of name.
constexpr size_t kModuleIdTail = 11;

bool endsInModuleId(std::string_view name) {
  // Needs at least one character before the tail, so a bare "." and ten digits is not taken for a
  // module id.
  if (name.size() <= kModuleIdTail) return false;
  std::string_view tail = name.substr(name.size() - kModuleIdTail);
  if (tail[0] != '.') return false;
  for (char c : tail.substr(1)) {
    if (!isHexDigit(c)) return false;
  }
  return true;
}

// The names to try for a listing, in order.
std::vector<std::string> listingCandidates(const std::string& name) {
  std::vector<std::string> names;
  // For "shell.12347a01ff" the tail is cut and "shell.mod" is tried before the full name.
  if (endsInModuleId(name)) names.push_back(name.substr(0, name.size() - kModuleIdTail) + ".mod");
  names.push_back(name);
  return names;
}

std::shared_ptr<ModSrc> failedListing(const std::string& filename, core::Error err) {
  Logf("Cannot open listing %q: %v", filename, err);
  // Returns a table rather than null, so callers can search Src without a test and find nothing.
  auto m = std::make_shared<ModSrc>();
  m->Filename = filename;
  m->Err = std::move(err);
  return m;
}

// Reads a listing's text into a table named filename.
std::shared_ptr<ModSrc> readListing(const std::string& filename, const core::Bytes& listing) {
  auto m = std::make_shared<ModSrc>();
  m->Filename = filename;
  std::string section;
  // Set in a section other than "code". Code lines there are skipped unless ALLOW_OTHER_SECTIONS
  // is on, and label lines are skipped either way.
  bool otherSection = false;
  // A label on a line of its own produces no code, so it waits here until the next accepted code
  // line.
  bool labelPending = false;
  std::string labelAddr, label;
  std::string addr, position, text, name;
  ForEachListingLine(listing, [&](std::string_view line) {
    if (RE2::PartialMatch(line, parse, &addr, &position, &text) && (ALLOW_OTHER_SECTIONS || !otherSection)) {
      std::string entry;
      // The label is joined only when the addresses agree and the text starts with a blank; text
      // in the first column has its own label, which would otherwise be doubled.
      if (labelPending && labelAddr == addr && !text.empty() && text[0] == ' ') entry = label;
      entry.append(text).append(" ").append(position).append(" {;*;").append(section).append(";}");
      // Trace lines print it as it stands, once per fetch: shown once here.
      entry = core::ShowOutside(entry);
      uint32_t a = parseHex(addr);
      m->BySection[section][a] = entry;
      // The move has to come after the copy into BySection, which would otherwise get an emptied
      // string. A later line for the same address replaces the earlier one in both tables.
      m->Src[a] = std::move(entry);
      labelPending = false;
    } else if (!otherSection && RE2::PartialMatch(line, parseLabel, &labelAddr, &label)) {
      labelPending = true;
    } else if (RE2::PartialMatch(line, parseArea, &name) || RE2::PartialMatch(line, parseSection, &name)) {
      section = name;
      otherSection = section != "code";
    } else if (RE2::PartialMatch(line, parseEndSection)) {
      // Code after the end of a section counts as unnamed and is accepted again.
      section.clear();
      otherSection = false;
    }
    if (line.find("section") != std::string_view::npos || line.find(".area") != std::string_view::npos) {
      Logf("After %q NOW SECTION %q", line, section);
    }
    return true;
  });
  Logf("MIRSOL: Loaded Source: %q (%d)", filename, m->Src.size());
  return m;
}

// Opens the first of the candidate names beneath dirfd (AT_FDCWD for an
// ordinary path) and reads it; failures name the listing as filename.
std::shared_ptr<ModSrc> loadAt(const std::string& filename, int dirfd, const std::string& shown,
                               const std::string& name, int flags) {
  core::Error err;
  for (const std::string& candidate : listingCandidates(name)) {
    auto text = ReadListingText(dirfd, candidate, flags, shown + candidate);
    if (text.ok()) return readListing(filename, text.value());
    // Only the last error survives, so a failure reports the full name and not the ".mod" guess
    // before it.
    err = text.error();
  }
  return failedListing(filename, err);
}

// A module id comes from guest memory: it may only name a file directly in
// the listing directory.
bool safeModuleId(const std::string& id) {
  // A leading dot covers "." and "..", a slash would lead into another directory, and a NUL would
  // cut the name short when it is passed to the system.
  return !id.empty() && id[0] != '.' && id.find('/') == std::string::npos && id.find('\0') == std::string::npos;
}

std::shared_ptr<ModSrc> loadModuleListing(const std::string& id) {
  std::string filename = Mirsol + "/" + id;
  if (!safeModuleId(id)) return failedListing(filename, core::Errorf("module id %q names no file in %q", id, Mirsol));
  std::string dirname = Mirsol + "/";  // an empty Mirsol is the root, as in Mirsol + "/" + id
  int dfd = open(dirname.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // errno goes straight into the message, before another call can change it.
  if (dfd < 0) return failedListing(filename, openError(dirname, errno));
  // Holds the directory open until loadAt has tried the candidates, then closes it.
  Fd dir(dfd);
  return loadAt(filename, dir.get(), dirname, id, 0);
}

std::string_view baseName(std::string_view path) {
  // An empty path gives "." and "/" stays "/", while trailing slashes are dropped, so "a/b/" gives
  // "b".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  // Removes the suffix once at most; a name equal to the suffix becomes empty.
  if (s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix) s.remove_suffix(suffix.size());
  return s;
}

// An object file's name as the map and the listings share it.
std::string objectBase(std::string_view name) {
  // The order matters: "hello.o.list" loses ".list" and then ".o" to give "hello", whereas
  // "hello.list.o" loses only its ".o".
  return std::string(trimSuffix(trimSuffix(trimSuffix(name, ".list"), ".bin"), ".o"));
}

std::string sectionString(const Section& s) {
  return Format("&{%s %s %d %d}", s.Name, core::Outside(s.Filename), s.Offset, s.Length);
}

}  // namespace

std::shared_ptr<ModSrc> LoadFile(const std::string& filename) {
  return loadAt(filename, AT_FDCWD, "", filename, 0);
}

// Accepts hex digits of either case up to FFFF and panics on anything else, including empty text.
uint32_t parseHex(const std::string& text) {
  const char* why = text.empty() ? "invalid syntax" : nullptr;
  uint32_t v = 0;
  for (char c : text) {
    if (why) break;
    if (!isHexDigit(c)) {
      why = "invalid syntax";
    } else {
      // Setting bit $20 folds capitals to small letters, so "B" and "b" both give 11. The range is
      // checked after each digit, so v stays below $100000 and cannot wrap.
      v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
      if (v > 0xFFFF) why = "value out of range";
    }
  }
  if (why) Panicf("%v", core::Errorf("parseHex: parsing %q: %s", text, why));
  return v;
}

std::vector<std::shared_ptr<Section>> ReadMap(const std::string& filename) {
  std::vector<std::shared_ptr<Section>> sections;
  auto text = ReadListingText(AT_FDCWD, filename, 0, filename);
  // An unreadable map is not an error to the caller: it looks like a map without sections.
  if (!text.ok()) return sections;
  std::string name, file, offset, length;
  ForEachListingLine(text.value(), [&](std::string_view line) {
    if (!RE2::PartialMatch(line, SectionPattern, &name, &file, &offset, &length)) return true;
    auto s = std::make_shared<Section>();
    s->Name = name;
    s->Filename = objectBase(baseName(file));
    // The pattern lets any four characters through here, so a field that is not hex panics in
    // parseHex.
    s->Offset = parseHex(offset);
    s->Length = parseHex(length);
    Logf("FROM %q ...", line);
    Logf("MAP %s %s %04x %04x", s->Name, core::Outside(s->Filename), s->Offset, s->Length);
    sections.push_back(std::move(s));
    return true;
  });
  return sections;
}

// Later entries win at a shared address: among the linked listings the last placed line stays, and
// absolute listings override them all.
std::shared_ptr<ModSrc> ComputeLinkSrc(const std::vector<std::shared_ptr<Section>>& sections,
                                       const std::vector<std::shared_ptr<ModSrc>>& linked,
                                       const std::vector<std::shared_ptr<ModSrc>>& absolute) {
  std::unordered_map<std::string, std::shared_ptr<Section>> sectmap;
  for (const auto& s : sections) {
    std::string key = s->Name + ";" + objectBase(s->Filename);
    Logf("sectmap key %q value %v", key, sectionString(*s));
    // If the map names the same section of the same object twice, the later entry is kept.
    sectmap[key] = s;
  }
  auto result = std::make_shared<ModSrc>();
  std::string line, marker, section;
  for (const auto& listing : linked) {
    // Reduces the listing's path to the form used in the map keys: "out/hello.o.list" gives
    // "hello", matching the object "hello.o".
    std::string base(trimSuffix(trimSuffix(baseName(listing->Filename), ".list"), ".o"));
    // Walked in section and address order, so overlapping placements resolve
    // the same way every run.
    auto place = [&](uint32_t a, const std::string& t) {
      if (!RE2::PartialMatch(t, ParseSectionAnnotation, &line, &marker, &section)) {
        Logf("NO MATCH: %q", t);
        return;
      }
      std::string key = section + ";" + base;
      Logf("MATCH: %q :::: %q %q %q", t, line, section, key);
      auto it = sectmap.find(key);
      if (it == sectmap.end()) {
        Logf("ComputeLinkSrc CANNOT FIND KEY %q", key);
        return;
      }
      const Section& s = *it->second;
      Logf("SAV? (length %d) key %q off=%d", s.Length, key, s.Offset);
      // Lines at or past the section's linked length are dropped, as they would land on whatever
      // the linker placed next.
      if (a >= s.Length) return;
      // A line at $0010 of a section loaded at $2000 goes to $2010.
      uint32_t k = s.Offset + a;
      auto old = result->Src.find(k);
      if (old != result->Src.end()) Logf("ComputeLinkSrc ALREADY %q ALREADY %04x IN %q", key, k, old->second);
      // The key and the address within the section are appended, so a trace line can be traced
      // back to its listing.
      result->Src[k] = Format("%s        ;;%s;;%04x;;", line, key, a);
      Logf("SAVED %04x -> %q", k, line);
    };
    // A table without sections is placed from Src; its entries still need the annotation, or place
    // logs and skips them.
    if (listing->BySection.empty()) {
      for (const auto& [a, t] : listing->Src) place(a, t);
    }
    for (const auto& [name, lines] : listing->BySection) {
      for (const auto& [a, t] : lines) place(a, t);
    }
  }
  // Already at final addresses, so these are copied without an offset.
  for (const auto& listing : absolute) {
    for (const auto& [a, t] : listing->Src) result->Src[a] = t;
  }
  return result;
}

std::string AsmSourceLine(const std::string& moduleId, uint32_t offset) {
  // An empty id or "^^" is looked up in the linked table by the offset as given; a miss falls
  // through to the module listings.
  if ((moduleId.empty() || moduleId == "^^") && LinkSrc) {
    auto it = LinkSrc->Src.find(offset);
    if (it != LinkSrc->Src.end()) return it->second;
  }
  // The first lookup of an id creates a null entry, filled on the next line. Failed loads are kept
  // too, so the disk is tried once per id.
  auto& listing = Sources[moduleId];
  if (!listing) listing = loadModuleListing(moduleId);
  auto it = listing->Src.find(offset);
  return it == listing->Src.end() ? "" : it->second;
}
