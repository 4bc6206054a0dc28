#include "trace/cycle_trace.h"

#include <time.h>

#include <string_view>

#include "base/logging.h"
#include "base/options.h"
#include "core/task.h"
#include "lib/decode.h"
#include "mirror/mirror_sync.h"
#include "mirror/ram.h"
#include "trace/listings.h"

uint64_t Cycle = 0;
uint16_t Swi2PC = 0;
uint8_t Swi2Num = 0;
uint64_t Swi2Cycle = 0;
uint32_t Swi2WriteFuse = 0;
std::array<uint8_t, 12> Swi2WriteHistory{};
uint64_t ReadCycleHistory = 0;
uint16_t RTI_PC = 0;
uint64_t RTICycle = 0;
uint16_t RTIStack = 0;
std::array<uint8_t, 12> RTIHistory{};

const std::array<const char*, 8> CycleKindStr = {"?", "@", "@@", "&", "r", "w", "-", "??"};

const std::array<std::string, 64> LookupCpuFlags = [] {
  std::array<std::string, 64> t;
  for (int i = 0; i < 64; ++i) {
    if (i & 2) t[i] += 'V';
    if (i & 4) t[i] += 'L';
    if (i & 8) t[i] += 'A';
    if (i & 16) t[i] += 'S';
    if (i & 32) t[i] += 'Y';
  }
  return t;
}();

namespace {

// Index = how many stack writes are still to come after this one.
const std::array<const char*, 12> Swi2WriteReg = {"CC",   "A",    "B",    "DP",   "X.hi",  "X.lo",
                                                  "Y.hi", "Y.lo", "U.hi", "U.lo", "PC.hi", "PC.lo"};

constexpr char kHex[] = "0123456789abcdef";

void Hex(std::string& s, uint32_t v, int digits) {
  char b[8];
  for (int i = digits - 1; i >= 0; --i, v >>= 4) b[i] = kHex[v & 15];
  s.append(b, static_cast<size_t>(digits));
}

void Dec(std::string& s, uint64_t v) {
  char b[20];
  int i = 20;
  do b[--i] = static_cast<char>('0' + v % 10);
  while (v /= 10);
  s.append(b + i, static_cast<size_t>(20 - i));
}

// Hands one line to the log, or to the message's batch when one is open.
// Callers format nothing when the log is discarded.
void Emit(std::string_view line) {
  if (LogBatch* b = LogBatch::Current()) {
    b->Add(line);
  } else {
    core::LogLine(std::string(line));
  }
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string LinkSrcLine(uint32_t addr) {
  if (!LinkSrc) return "";
  auto it = LinkSrc->Src.find(addr);
  return it == LinkSrc->Src.end() ? "" : it->second;
}

// Module lookups go by physical address when the personality has an MMU.
ModuleOffset ModuleAt(Personality& person, Rammer* ram, uint16_t addr) {
  return person.MemoryModuleOf(person.HasMMap() && ram ? ram->Physical(addr) : addr);
}

std::string FetchSource(Personality& person, Rammer* ram, uint16_t addr) {
  const ModuleOffset m = ModuleAt(person, ram, addr);
  std::string src;
  if (!m.Name.empty()) {
    std::string line = AsmSourceLine(m.Name, m.Offset);
    if (!line.empty()) src = Format(":%q+%04x %s", m.Name, m.Offset, line);
  }
  if (src.empty()) src = LinkSrcLine(addr);
  ReplaceAll(src, "{;*;;}", "");
  for (std::string_view open : {"(     ", "(   ", "(  ", "( "}) ReplaceAll(src, open, "(");
  return src;
}

lib::DisasmText Disassemble(Rammer& ram, uint16_t addr, uint8_t data) {
  uint8_t mem[8];
  for (uint32_t i = 0; i < 8; ++i) mem[i] = ram.Peek1((addr + i) & 0xFFFF);
  if (data != 0 && mem[0] == 0) mem[0] = data;
  const lib::Decoded d = lib::Decode(mem);
  return d.ok ? d.disasm : lib::DisasmText{};
}

void ClearRti() {
  RTI_PC = 0;
  RTICycle = 0;
  RTIStack = 0;
}

void EmitRti(uint16_t addr) {
  const std::string key = Format("%04x_%04x", static_cast<uint16_t>(addr - 12),
                                 static_cast<uint16_t>((RTIHistory[10] << 8 | RTIHistory[11]) - 3));
  const std::string status = RTIHistory[0] & 1 ? Format("ERROR($%x=%d.)", RTIHistory[2], RTIHistory[2]) : "OKAY";
  Emit(Format("RTI: %s (%x) PC %x S %x :: %s :: % 3x <== _%d_ %v", key, RTICycle, RTI_PC, RTIStack, status,
              RTIHistory, 0, "?"));
}

void WatchReads(uint16_t addr, uint8_t data) {
  ReadCycleHistory = ReadCycleHistory << 8 | data;
  const uint64_t h = ReadCycleHistory;
  if (h == 0x20FE20FE20FE20FEull) {
    // Once as a trace line, once as the stop's own message.
    Emit("INFINITE LOOP");
    Emit("INFINITE LOOP");
    throw core::PanicError("INFINITE LOOP");
  }
  if ((h >> 8 & 0xFFFF) == 0x103F) {
    if (!OMIT_STDERR) Emit(Format("GOT SWI2(%02x)", data));
    Swi2WriteFuse = 12;
    Swi2PC = static_cast<uint16_t>(addr - 2);
    Swi2Cycle = Cycle;
    Swi2Num = data;
  } else if (data == 0x3B) {
    RTI_PC = addr;
    RTICycle = Cycle;
  } else if ((h >> 8 & 0xFF) == 0x3B) {
    // The dead cycle after the opcode: the pulls start with the next read.
  } else if ((h >> 16 & 0xFF) == 0x3B) {
    RTIStack = addr;
    RTIHistory[0] = data;
  } else if (RTIStack != 0) {
    const uint32_t d = static_cast<uint32_t>(addr) - RTIStack;  // below RTIStack counts as far away
    if (d < 12) {
      RTIHistory[d] = data;
      return;
    }
    if (!OMIT_STDERR) EmitRti(addr);
    ClearRti();
  } else {
    ClearRti();
  }
}

}  // namespace

void ReadCycleFunction(uint16_t addr, uint8_t data, bool fetch, Personality& person) {
  ++Cycle;
  const auto ram = the_ram.load();
  if (data == 0 && ram) data = ram->Peek1(addr);
  if (!OMIT_STDERR) {
    static std::string line;
    line.assign(fetch ? "cy-F " : "cy-r ");
    Hex(line, addr, 4);
    line += "   -> ";
    Hex(line, data, 2);
    line += "  #";
    Dec(line, Cycle);
    if (fetch) {
      const std::string src = FetchSource(person, ram.get(), addr);
      const lib::DisasmText dis = ram ? Disassemble(*ram, addr, data) : lib::DisasmText{};
      if (!dis.empty() || !src.empty()) line += "  ";
      line += dis.view();
      if (!dis.empty() && !src.empty()) line += " ; ";
      line += src;
    }
    Emit(line);
  }
  WatchReads(addr, data);
}

namespace {

int64_t NowNanos() {
  // Coarse: the screen sync only asks whether 300 ms have passed, and this runs on every write.
  // Monotonic, as the screen sync's clock (steady_clock) is.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool WritesTraced() {
  return RAM_VERBOSE || Swi2WriteFuse != 0 || !LinkLists.empty() || !AbsLists.empty() ||
         (LinkSrc && !LinkSrc->Src.empty());
}

}  // namespace

void WriteCycleFunction(uint16_t addr, uint8_t data) {
  ++Cycle;
  LastWriteCycleTime.store(NowNanos(), std::memory_order_relaxed);
  // Only the GIME's init and MMU registers can switch a CoCo 3 mirror in.
  if (addr >= 0xFF90 && addr <= 0xFFAF) CheckUpgradeToCoco3Ram(addr, data);
  if (auto ram = the_ram.load()) ram->Poke1(addr, data);
  if (!WritesTraced()) return;
  const char* reg = nullptr;
  if (Swi2WriteFuse != 0) {
    --Swi2WriteFuse;
    Swi2WriteHistory[Swi2WriteFuse] = data;
    reg = Swi2WriteReg[Swi2WriteFuse];
  }
  if (OMIT_STDERR) return;
  static std::string line;
  line.assign("cy-w ");
  Hex(line, addr, 4);
  line += " <- ";
  Hex(line, data, 2);
  line += "    #";
  Dec(line, Cycle);
  line += "  ";
  const char c = static_cast<char>(data & 0x1F);
  switch (data >> 5) {
    case 0: line += {'\'', static_cast<char>(c + 0x40), '\'', '#'}; break;
    case 1: line += {'\'', static_cast<char>(c + 0x20), '\'', '#'}; break;
    case 2: line += {'\'', static_cast<char>(c + 0x40), '\''}; break;
    case 3: line += {'\'', static_cast<char>(c + 0x20), '\''}; break;
    default: line += "   "; break;
  }
  if (reg) {
    line += "        =";
    line += reg;
  }
  Emit(line);
}

// ---- C_CYCLE records of the older board.

namespace {

std::array<uint8_t, 65536> Seen{};
uint32_t LastOpAddr = 0;
unsigned cycle = 0;     // cycles since the last fetch
unsigned gloss = 0;     // the current opcode, 0x1000 + second byte after 0x10
std::vector<std::string> ComputedGloss;
constexpr int CyclesUnknown = 999;
int IndexedExtra = 0;

struct IndexedCyclesRecord {
  uint8_t value, mask;
  int cycles;
  const char* pattern;
};
constexpr IndexedCyclesRecord IndexedCyclesTable[] = {
    {0x84, 0x9F, 1, ",R"},   {0x00, 0x80, 1, "5,R"},  {0x88, 0x9F, 1, "8,R"},  {0x89, 0x9F, 2, "16,R"},
    {0x80, 0x9F, 1, ",R+"},  {0x81, 0x9F, 1, ",R++"}, {0x82, 0x9F, 1, ",-R"},  {0x83, 0x9F, 1, ",--R"},
    {0x86, 0x9F, 1, "A,R"},  {0x85, 0x9F, 1, "B,R"},  {0x8B, 0x9F, 1, "D,R"},
};

void IndexedCycles(uint8_t post) {
  IndexedExtra = CyclesUnknown;
  for (const auto& r : IndexedCyclesTable) {
    if ((post & r.mask) == r.value) {
      IndexedExtra = r.cycles;
      return;
    }
  }
}

const std::array<const char*, 18> GlossRegsRti = {"",      "",      " (CC)", " (A)",  " (B)",   " (DP)",
                                                  " (Xh)", " (Xl)", " (Yh)", " (Yl)", " (Uh)",  " (Ul)",
                                                  " (PCh)", " (PCl)", "",     "",      "",      ""};
const std::array<const char*, 19> GlossRegsSwi2 = {"",      "",      "",      " (PCl)", " (PCh)", " (Ul)", " (Uh)",
                                                   " (Yl)", " (Yh)", " (Xl)", " (Xh)",  " (DP)",  " (B)",  " (A)",
                                                   " (CC)", "",      "",      "",       ""};

// Register names of the data cycles of one opcode: at cycle `at` and the one
// after; for an indexed opcode, `at` counts from the mode's extra cycles
// (found from the post byte at cycle `post`).
struct RegGloss {
  unsigned ops[2];
  int post;  // -1: not indexed
  unsigned at;
  const char* first;
  const char* second;
};
constexpr RegGloss kRegGloss[] = {
    {{0x86, 0x86}, -1, 0, " (A)", nullptr},        {{0x8E, 0x8E}, -1, 0, " (Xh)", " (Xl)"},
    {{0x96, 0x97}, -1, 1, " (A)", nullptr},        {{0x9E, 0x9F}, -1, 1, " (Xh)", " (Xl)"},
    {{0xA6, 0xA7}, 0, 2, " (A)", nullptr},         {{0xAE, 0xAF}, 0, 2, " (Xh)", " (Xl)"},
    {{0xB6, 0xB7}, -1, 2, " (A)", nullptr},        {{0xBE, 0xBF}, -1, 2, " (Xh)", " (Xl)"},
    {{0xC6, 0xC6}, -1, 0, " (B)", nullptr},        {{0xCC, 0xCC}, -1, 0, " (A)", " (B)"},
    {{0xCE, 0xCE}, -1, 0, " (Uh)", " (Ul)"},       {{0xD6, 0xD7}, -1, 1, " (B)", nullptr},
    {{0xDC, 0xDD}, -1, 1, " (A)", " (B)"},         {{0xDE, 0xDF}, -1, 1, " (Uh)", " (Ul)"},
    {{0xE6, 0xE7}, 0, 2, " (B)", nullptr},         {{0xEC, 0xED}, 0, 2, " (A)", " (B)"},
    {{0xEE, 0xEF}, 0, 2, " (Uh)", " (Ul)"},        {{0xF6, 0xF7}, -1, 2, " (B)", nullptr},
    {{0xFC, 0xFD}, -1, 2, " (A)", " (B)"},         {{0xFE, 0xFF}, -1, 2, " (Uh)", " (Ul)"},
    {{0x108E, 0x108E}, -1, 1, " (Yh)", " (Yl)"},   {{0x109E, 0x109F}, -1, 2, " (Yh)", " (Yl)"},
    {{0x10AE, 0x10AF}, 1, 3, " (Yh)", " (Yl)"},    {{0x10BE, 0x10BF}, -1, 3, " (Yh)", " (Yl)"},
};

template <class Table>
std::string At(const Table& t, unsigned i) {
  return i < t.size() ? std::string(t[i]) : std::string();
}

std::string GlossLaterCycle2(uint8_t data) {
  const unsigned c = cycle;
  cycle = c + 1;
  const unsigned n = c + 1;
  switch (gloss) {
    case 0x10:
      gloss = 0x1000 + data;
      return "";
    case 0x34:
    case 0x35:
      if (c == 0) {
        ComputedGloss = gloss == 0x34 ? ComputePshsGloss(data) : ComputePulsGloss(data);
        return "";
      }
      return At(ComputedGloss, n);
    case 0x3B:
      return At(GlossRegsRti, n);
    case 0x103F:
      return At(GlossRegsSwi2, n);
  }
  for (const auto& g : kRegGloss) {
    if (gloss != g.ops[0] && gloss != g.ops[1]) continue;
    unsigned pos = c;
    if (g.post >= 0) {
      if (c == static_cast<unsigned>(g.post)) IndexedCycles(data);
      pos = n - static_cast<unsigned>(IndexedExtra);  // wraps far away before the extra cycles
    }
    if (pos == g.at) return g.first;
    if (pos == g.at + 1 && g.second) return g.second;
    return "";
  }
  return "";
}

}  // namespace

std::vector<std::string> ComputePshsGloss(uint8_t post) {
  std::vector<std::string> g(3);
  const std::pair<uint8_t, std::vector<const char*>> regs[] = {
      {0x80, {" (PCl)", " (PCh)"}}, {0x40, {" (Ul)", " (Uh)"}}, {0x20, {" (Yl)", " (Yh)"}}, {0x10, {" (Xl)", " (Xh)"}},
      {0x08, {" (DP)"}},            {0x04, {" (B)"}},           {0x02, {" (A)"}},           {0x01, {" (CC)"}}};
  for (const auto& [bit, names] : regs)
    if (post & bit) g.insert(g.end(), names.begin(), names.end());
  return g;
}

std::vector<std::string> ComputePulsGloss(uint8_t post) {
  std::vector<std::string> g(2);
  const std::pair<uint8_t, std::vector<const char*>> regs[] = {
      {0x01, {" (CC)"}},           {0x02, {" (A)"}},           {0x04, {" (B)"}},           {0x08, {" (DP)"}},
      {0x10, {" (Xh)", " (Xl)"}}, {0x20, {" (Yh)", " (Yl)"}}, {0x40, {" (Uh)", " (Ul)"}}, {0x80, {" (PCh)", " (PCl)"}}};
  for (const auto& [bit, names] : regs)
    if (post & bit) g.insert(g.end(), names.begin(), names.end());
  return g;
}

std::string GlossLaterCycle(uint16_t, uint8_t data) {
  std::string s = GlossLaterCycle2(data);
  if (s != " (A)" && s != " (B)") return s;
  s += data >= 0x20 && data <= 0x7E ? Format(" `%c`", data) : Format(" % 3d", data);
  if (data < 0x80) {
    char c = static_cast<char>(data & 0x3F);
    if (c < 0x20) c = static_cast<char>(c + 0x40);
    s += {' ', '[', c, ']'};
    if (data < 0x40) s += '#';
  }
  return s;
}

namespace {

// The source text of a fetch; a lookup that names no module goes by the
// cycle's own address in the linked listings.
std::string CCycleSource(const ModuleOffset& m, uint16_t addr) {
  return m.Name.empty() ? LinkSrcLine(addr) : AsmSourceLine(m.Name, m.Offset);
}

}  // namespace

void HandleCCycle(const core::Bytes& payload, Personality& person, ToPico&) {
  if (payload.size() != 8) return;
  ++Cycle;
  const uint32_t cy = static_cast<uint32_t>(payload[0]) << 24 | payload[1] << 16 | payload[2] << 8 | payload[3];
  uint8_t kind = payload[4] >> 5;
  const uint8_t flags = payload[4] & 0x1F, data = payload[5];
  const auto addr = static_cast<uint16_t>(payload[6] << 8 | payload[7]);
  if (kind == CY_READ && addr == 0xFFFF) kind = CY_IDLE;
  if (kind == CY_IDLE) {
    if (!OMIT_STDERR) Emit(Format("cy - ---- -- %s#%02x#%d", LookupCpuFlags[flags], flags, cy));
    return;
  }
  const auto ram = the_ram.load();
  std::string rest;
  if (person.HasMMap()) {
    const uint32_t phys = ram ? ram->Physical(addr) : addr;
    if (kind == CY_FIC) {
      cycle = 0;
      gloss = data;
      if (OMIT_STDERR) return;
      const ModuleOffset m = person.MemoryModuleOf(phys);
      rest = Format(" %s%%%06x :%q+%04x %s", person.CurrentHardwareMMap(), phys, m.Name, m.Offset, CCycleSource(m, addr));
    } else {
      rest = Format(" %%%06x%s", phys, GlossLaterCycle(addr, data));
    }
  } else {
    if (kind == CY_WRITE && ram) ram->Poke1(addr, data);
    if (kind == CY_FIC) {
      kind = Seen[addr] ? CY_SEEN_OP : CY_UNSEEN_OP;
      Seen[addr] = 1;
      LastOpAddr = addr;
      cycle = 0;
      gloss = data;
      if (OMIT_STDERR) return;
      const ModuleOffset m = person.MemoryModuleOf(addr);
      rest = Format(" :%q+%04x %s", m.Name, m.Offset, CCycleSource(m, addr));
    } else {
      if (kind == CY_READ && addr == LastOpAddr + 1) {
        kind = CY_MORE;
        LastOpAddr = addr;
      }
      rest = " " + GlossLaterCycle(addr, data);
    }
  }
  if (OMIT_STDERR) return;
  Emit(Format("cy %s %04x %02x %s#%02x#%d", CycleKindStr[kind], addr, data, LookupCpuFlags[flags], flags, cy) + rest);
}

void ResetCycleTrace() {
  Cycle = 0;
  Swi2PC = 0;
  Swi2Num = 0;
  Swi2Cycle = 0;
  Swi2WriteFuse = 0;
  Swi2WriteHistory = {};
  ReadCycleHistory = 0;
  ClearRti();
  RTIHistory = {};
  Seen = {};
  LastOpAddr = 0;
  cycle = 0;
  gloss = 0;
  ComputedGloss.clear();
  IndexedExtra = 0;
  LastWriteCycleTime.store(0);
}
