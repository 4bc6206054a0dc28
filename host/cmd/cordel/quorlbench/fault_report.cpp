/*
 * Decodes a fault message by fixed byte offsets and renders it as text. ParseFault reads the
 * leading fields, and FaultReport takes them together with the same message, from which it reads
 * the registers itself. The formatter supplies the module and listing line for PC.
 */
#include "quorlbench/fault_report.h"

#include "core/format.h"

namespace {

// Indexed by reason code; entry 0 is a null filler that the range check in
// QuorlbenchFaultReasonName keeps from being returned.
const char* const kReasons[] = {
    nullptr,
    "Red Page Access ($FF04..$FFEF)",
    "Zero Interrupt Vector Read ($0000)",
    "Max Cycles Limit Reached",
    "Max Time Limit Reached",
    "Infinite Loop (BRA $FE)",
    "Watchpoint Limit Reached",
    "Host Interrupt (SIGINT)",
    "Trace Count Limit Reached",
};

// High byte first: $12, $34 gives $1234. The caller must have checked that i + 1 is inside the
// message.
uint16_t be16(std::span<const uint8_t> m, size_t i) { return static_cast<uint16_t>(m[i] << 8 | m[i + 1]); }

}  // namespace

std::string QuorlbenchFaultReasonName(uint8_t code) {
  if (code >= 1 && code <= QB_FAULT_TRACE_COUNT) return kReasons[code];
  return core::Format("Unknown Fault ($%02X)", code);
}

std::optional<QbFault> ParseFault(std::span<const uint8_t> m) {
  if (m.size() < 12) return std::nullopt;
  QbFault f;
  f.Reason = m[1];
  // The cycle count is little-endian, unlike the addresses, so the loop starts at the top byte,
  // m[9]. Bytes 10 27 followed by six zeros give $2710, cycle 10000.
  for (int i = 7; i >= 0; --i) f.Cycle = f.Cycle << 8 | m[2 + i];
  f.Addr = be16(m, 10);
  f.Data = m.size() > 12 ? m[12] : 0;
  return f;
}

std::string FaultReport(std::span<const uint8_t> m, const QbFault& f, const TraceFormatter& fmt) {
  std::string s = core::Format("\n*** PICO FAULT: %s at Cycle #%d (Addr=$%04X, Data=$%02X) ***\n",
                               QuorlbenchFaultReasonName(f.Reason), f.Cycle, f.Addr, f.Data);
  // The last register, CC, is at m[30], so the block needs 31 bytes.
  if (m.size() <= 30) return s;
  if (m[13] == 0) return s + "(CPU register dump not available)\n";
  const bool native = m[14] != 0;
  const uint16_t pc = be16(m, 15), sp = be16(m, 17), u = be16(m, 19), y = be16(m, 21), x = be16(m, 23);
  const uint8_t dp = m[25], a = m[26], b = m[27], e = m[28], fr = m[29], cc = m[30];
  s += core::Format("=== CPU Registers (SWI Capture, %s mode) ===\n", native ? "6309 native" : "6809");
  s += core::Format("  PC: $%04X   S: $%04X   U: $%04X   X: $%04X   Y: $%04X\n", pc, sp, u, x, y);
  if (native)
    s += core::Format("   D: $%02X%02X (A=$%02X B=$%02X)   W: $%02X%02X (E=$%02X F=$%02X)\n", a, b, a, b, e, fr, e, fr);
  else
    s += core::Format("   D: $%02X%02X (A=$%02X B=$%02X)\n", a, b, a, b);
  s += core::Format("  DP:   $%02X   CC:   $%02X [%s]\n", dp, cc, qbFormatCC(cc));
  // The pointers in loc refer to strings held by fmt. With PC $2012 in a module based at $2000,
  // the place reads as the lowercased name and +$0012.
  QbLocation loc = fmt.Locate(pc);
  std::string where;
  if (loc.FullName) {
    std::string name = QbLowerAscii(*loc.FullName);
    where = core::Format("%s+$%04X", name, static_cast<uint16_t>(pc - loc.Base));
    if (loc.Line) where += "  " + *loc.Line;
  } else if (loc.Line) {
    where = *loc.Line;
  }
  if (!where.empty()) s += core::Format("  At: $%04X: %s\n", pc, where);
  s += std::string(45, '=') + "\n";
  return s;
}
