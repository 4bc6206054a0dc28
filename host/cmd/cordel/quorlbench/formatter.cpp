/*
 * Turns a bus cycle into at most one line of trace text. FormatCycle first hands the cycle to the
 * OS-9 tracer, then picks a line form by kind and drops the cycle unless a watchpoint, the trace
 * bitmask or an unknown kind calls for output. Comments come from the listings and modules through
 * Locate and listingLine. The line is built directly in the buffer of Out, which must be set
 * before anything is printed.
 */
#include "quorlbench/formatter.h"

#include <charconv>

#include "core/format.h"

namespace {

const char* const kVectorNames[16] = {
    "reserved vector (high)", "reserved vector (low)", "SWI3 vector (high)",  "SWI3 vector (low)",
    "SWI2 vector (high)",     "SWI2 vector (low)",     "FIRQ vector (high)",  "FIRQ vector (low)",
    "IRQ vector (high)",      "IRQ vector (low)",      "SWI vector (high)",   "SWI vector (low)",
    "NMI vector (high)",      "NMI vector (low)",      "reset vector (high)", "reset vector (low)",
};

// The end is exclusive: base $2000 with size $34 covers $2000 to $2033.
bool inRange(uint16_t addr, uint16_t base, uint16_t size) {
  uint16_t end = static_cast<uint16_t>(base + size);
  return base <= addr && addr < end;
}

void appendHex(std::string& s, unsigned v, int digits) {
  static const char* hex = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) s.push_back(hex[(v >> (4 * i)) & 0xF]);
}

void appendDec(std::string& s, uint64_t v) {
  // The largest 64-bit value has 20 digits, so the conversion always fits.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  s.append(buf, r.ptr);
}

// "; " or ";" and the flag letters, then the comment (after a blank when
// flags were written).
void appendSuffix(std::string& s, uint8_t kind, std::string_view comment) {
  s.push_back(';');
  bool flags = false;
  static const struct {
    uint8_t bit;
    char letter;
  } kFlags[] = {{QB_FLAG_BA, 'a'}, {QB_FLAG_BS, 's'}, {QB_FLAG_LIC, '_'}, {QB_FLAG_BUSY, 'y'}};
  for (const auto& f : kFlags) {
    if (kind & f.bit) {
      s.push_back(f.letter);
      flags = true;
    }
  }
  // Kind $41 without a comment ends in ";_", with the comment "rti" in ";_ rti"; with no flags the
  // blank is written even when no comment follows.
  if (!flags || !comment.empty()) s.push_back(' ');
  s.append(comment);
}

}  // namespace

std::string QbLowerAscii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// $FFFE gives index 14, the high byte of the reset vector. A 16-bit address cannot index past 15.
const char* QbVectorName(uint16_t addr) { return addr >= 0xFFF0 ? kVectorNames[addr - 0xFFF0] : nullptr; }

bool TraceFormatter::watched(uint16_t addr, uint8_t k) const {
  if (WatchedAddrs.empty()) return false;
  auto it = WatchedAddrs.find(addr);
  if (it == WatchedAddrs.end()) return false;
  // One address can carry several watch types, and one match is enough. Type 0 matches every kind;
  // 'r' also covers opcode fetches, while 'x' takes only the first instruction cycle.
  for (uint8_t t : it->second) {
    if (t == 0) return true;
    if (t == 'r' && (k == QB_KIND_FIC || k == QB_KIND_OPCODE_CONT || k == QB_KIND_READ)) return true;
    if (t == 'w' && k == QB_KIND_WRITE) return true;
    if (t == 'x' && k == QB_KIND_FIC) return true;
  }
  return false;
}

const std::string* TraceFormatter::listingLine(uint16_t addr) const {
  for (const auto& l : Listings) {
    auto it = l.Src.find(addr);
    // An empty line counts as missing, so a later listing can still supply the text. The result
    // points into Listings and is valid only while that entry stays unchanged.
    if (it != l.Src.end() && !it->second.empty()) return &it->second;
  }
  return nullptr;
}

// Listings that describe an OS-9 module are tried before Modules, and the first range that fits
// wins. Line is filled in even when no module matches; Base has meaning only when FullName is set.
QbLocation TraceFormatter::Locate(uint16_t addr) const {
  QbLocation loc;
  loc.Line = listingLine(addr);
  for (const auto& l : Listings) {
    if (l.IsOs9Module && !l.FullName.empty() && l.ModSize != 0 && inRange(addr, l.BaseAddr, l.ModSize)) {
      loc.FullName = &l.FullName;
      loc.Base = l.BaseAddr;
      return loc;
    }
  }
  for (const auto& m : Modules) {
    if (inRange(addr, m.BaseAddr, m.Size)) {
      loc.FullName = &m.FullName;
      loc.Base = m.BaseAddr;
      return loc;
    }
  }
  return loc;
}

void TraceFormatter::fetchComment(uint16_t addr, uint8_t data, std::string& out) const {
  QbLocation loc = Locate(addr);
  if (loc.FullName) {
    std::string name = QbLowerAscii(*loc.FullName);
    out = core::Format("%q+%04x", name, static_cast<uint16_t>(addr - loc.Base));
    if (loc.Line) out += " " + *loc.Line;
  } else if (loc.Line) {
    out = *loc.Line;
  }
  // $3B is the RTI opcode; it gets this name only when no module or listing gave a text.
  if (out.empty() && data == 0x3B) out = "rti";
}

void TraceFormatter::FormatCycle(uint8_t kind, uint16_t addr, uint8_t data, uint64_t cycle) {
  // The tracer sees each cycle, including those filtered out below, so its view does not depend on
  // the bitmask.
  if (Os9) Os9->OnCycle(kind, addr, data, cycle);
  const uint8_t k = QbKind(kind);
  const bool traceI = TraceBitmask & QB_TRACE_I;
  std::string comment;
  char tag = 0;      // line with address and data
  const char* event = nullptr;  // "i IRQ     " and the like
  switch (k) {
    case QB_KIND_IDLE:
      // The event texts are ten characters wide, like "x 2012 3B ", which keeps the cycle numbers
      // in one column.
      if (watched(addr, k) || (TraceBitmask & QB_TRACE_IDLE)) event = "- ---- -- ";
      break;
    case QB_KIND_FIC:
      if (watched(addr, k) || (TraceBitmask & QB_TRACE_X) || (data == 0x3B && traceI)) {
        tag = 'x';
        // The lookup is skipped when there is nothing to search, except for RTI, which can be
        // named without tables.
        if (!Listings.empty() || !Modules.empty() || data == 0x3B) fetchComment(addr, data, comment);
      }
      break;
    case QB_KIND_OPCODE_CONT:
      if (watched(addr, k) || (TraceBitmask & QB_TRACE_PLUS)) tag = '+';
      break;
    case QB_KIND_READ: {
      // Reads at $FFFE and $FFFF always count as vector reads; those from $FFF0 to $FFFD need the
      // BS pin too, so a plain data read there is not shown for QB_TRACE_I alone.
      bool vector = addr >= 0xFFFE || (addr >= 0xFFF0 && (kind & QB_FLAG_BS));
      if (watched(addr, k) || (TraceBitmask & QB_TRACE_R) || (vector && traceI)) {
        tag = 'r';
        if (const std::string* line = listingLine(addr)) comment = *line;
        else if (const char* v = QbVectorName(addr)) comment = v;
      }
      break;
    }
    case QB_KIND_WRITE:
      if (watched(addr, k) || (TraceBitmask & QB_TRACE_W)) tag = 'w';
      break;
    case QB_KIND_IRQ:
    case QB_KIND_FIRQ:
    case QB_KIND_NMI:
    case QB_KIND_RTI: {
      static const char* const kEvents[] = {"i IRQ     ", "i FIRQ    ", "i NMI     ", "i RTI     "};
      // The index relies on the kinds IRQ to RTI being consecutive, 5 to 8: RTI gives 8 - 5 = 3,
      // the last text.
      if (traceI) event = kEvents[k - QB_KIND_IRQ];
      break;
    }
    case QB_KIND_SWI2:
      if (TraceBitmask & QB_TRACE_T) event = "t SWI2    ";
      break;
    // Kinds 10 to 15 are printed whatever the bitmask says.
    default:
      tag = '?';
      break;
  }
  if (!tag && !event) return;
  // Kind $41, address $2012, data $3B and cycle 100, with no listing or module, give "x 2012 3B
  // #100;_ rti".
  std::string& s = Out->Buffer();
  if (event) {
    s.append(event);
  } else {
    s.push_back(tag);
    s.push_back(' ');
    appendHex(s, addr, 4);
    s.push_back(' ');
    appendHex(s, data, 2);
    s.push_back(' ');
  }
  s.push_back('#');
  appendDec(s, cycle);
  appendSuffix(s, kind, comment);
  s.push_back('\n');
  // Called once per line, after the newline, so Out is never told of a partial line.
  Out->Written();
}
