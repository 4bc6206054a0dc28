/*
 * Turns bus cycle records, given in bus order, into a line of text for each OS-9 call and each
 * RTI. OnCycle runs two state machines side by side: one gathers an SWI2, its call number and
 * twelve pushed bytes, the other an RTI and the bytes it pulls. A finished push is printed and
 * filed in Pending; a finished pull looks there for its call and removes it. The memory copy is
 * updated before either machine looks at the record, so strings are read as the guest last left
 * them.
 */
#include "quorlbench/os9_tracer.h"

#include <algorithm>

#include "core/format.h"
#include "core/strings.h"

QbRegs QbRegsFromFrame(std::span<const uint8_t, 12> f) {
  QbRegs r;
  r.CC = f[0];
  r.A = f[1];
  r.B = f[2];
  r.DP = f[3];
  r.X = static_cast<uint16_t>(f[4] << 8 | f[5]);
  r.Y = static_cast<uint16_t>(f[6] << 8 | f[7]);
  r.U = static_cast<uint16_t>(f[8] << 8 | f[9]);
  r.PC = static_cast<uint16_t>(f[10] << 8 | f[11]);
  // D is A and B joined: A=0x12 and B=0xD8 give 0x12D8.
  r.D = static_cast<uint16_t>(r.A << 8 | r.B);
  return r;
}

std::string qbFormatCC(uint8_t cc) {
  const char* letters = "EFHINZVC";
  std::string s(8, '.');
  for (int i = 0; i < 8; ++i)
    if (cc & (0x80 >> i)) s[i] = letters[i];
  return s;
}

Os9Tracer::Os9Tracer(LabOut* out, std::span<const uint8_t> ram)
    : Out(out), Ram(65536) {
  // A shorter image leaves the rest zero and a longer one is cut. Ram keeps its 65536 bytes, so a
  // 16-bit address can index it unchecked.
  std::copy_n(ram.begin(), std::min(ram.size(), Ram.size()), Ram.begin());
}

void Os9Tracer::OnCycle(uint8_t kind, uint16_t addr, uint8_t data, uint64_t cycle) {
  const uint8_t k = QbKind(kind);
  const bool fetchLike = k == QB_KIND_FIC || (kind & QB_FLAG_LIC);
  const bool readLike = k != QB_KIND_IDLE && k != QB_KIND_WRITE;
  // Reads refresh the copy as well as writes, which corrects bytes that changed without a recorded
  // write.
  if (k != QB_KIND_IDLE) Ram[addr] = data;

  // The vectors lie from 0xFFF0 up, and a vector byte of 0x10 must not pass for an opcode.
  if (fetchLike && data == 0x10 && addr < 0xFFF0) {
    sawPrefix10 = true;
    prefix10Addr = addr;
    prefix10Cycle = cycle;
  } else if (sawPrefix10) {
    // The prefix counts for the very next record alone, whatever its kind.
    sawPrefix10 = false;
    if (data == 0x3F && addr == static_cast<uint16_t>(prefix10Addr + 1)) {
      swi2PC = prefix10Addr;
      swi2Cycle = prefix10Cycle;
      swi2State = 1;
    }
  } else if (swi2State == 1) {
    if (readLike) {
      swi2Num = data;  // the byte after the instruction, read while it starts
      swi2WriteCount = 0;
      swi2State = 2;
    }
  } else if (swi2State == 2) {
    if (k == QB_KIND_WRITE) {
      // The 6809 pushes PC low byte first and CC last, so filling from index 11 down leaves the
      // frame in the order QbRegsFromFrame reads.
      swi2WriteBytes[11 - swi2WriteCount] = data;
      // After the last push this is the address of CC, the same one the matching RTI pulls first.
      swi2WriteStack = addr;
      if (++swi2WriteCount == 12) {
        swi2State = 0;
        handleSwi2Call();
      }
    } else if (k == QB_KIND_FIC) {
      // A new instruction before the twelfth write means that the push was cut short, so the call
      // is dropped unprinted.
      swi2State = 0;
    }
  }

  if (fetchLike && data == 0x3B && addr < 0xFFF0) {
    rtiPC = addr;
    rtiCycle = cycle;
    rtiState = 1;
    rtiReadCount = 0;
    return;
  }
  if (rtiState == 1) {
    // The CPU reads the byte after the RTI before it pulls; taking that for CC would shift the
    // whole frame.
    if (!readLike || addr == static_cast<uint16_t>(rtiPC + 1)) return;
    rtiStack = addr;
    rtiReadBytes[0] = data;
    rtiReadCount = 1;
    rtiExpectedReads = (data & 0x80) ? 12 : 3;  // E clear: a FIRQ frame of CC and PC
    rtiState = 2;
  } else if (rtiState == 2 && readLike) {
    rtiReadBytes[rtiReadCount++] = data;
    if (rtiReadCount == rtiExpectedReads) {
      rtiState = 0;
      handleRti();
    }
  }
}

void Os9Tracer::handleSwi2Call() {
  QbRegs r = QbRegsFromFrame(swi2WriteBytes);
  ++Serial;
  std::string label = core::Format("_%d_", Serial);
  // Null for an unknown number; the formatters then print the bare registers.
  const Os9ApiCall* call = Os9ApiCallOf(swi2Num);
  std::string text = FormatCall(swi2Num, call, r);
  // These calls are not filed. Their entries would stay in Pending and could be picked by the
  // stack search in handleRti.
  if (swi2Num == 0x06 || swi2Num == 0x05) {  // F$Exit, F$Chain
    Out->Write(core::Format("i SWI2 %s #%d at $%04X: %s (never returns)\n", label, swi2Cycle, swi2PC, text));
    return;
  }
  Out->Write(core::Format("i SWI2 %s #%d at $%04X: %s\n", label, swi2Cycle, swi2PC, text));
  // The same SWI2 issued again on the same stack address replaces its older entry.
  Pending[static_cast<uint32_t>(swi2WriteStack) << 16 | swi2PC] =
      PendingSwi2{Serial, label, swi2PC, swi2Cycle, swi2Num, call, swi2WriteStack};
}

void Os9Tracer::handleRti() {
  if (rtiExpectedReads == 3) {
    Out->Write(core::Format("i RTI      #%d returning from FIRQ to $%04X\n", rtiCycle,
                            rtiReadBytes[1] << 8 | rtiReadBytes[2]));
    return;
  }
  QbRegs r = QbRegsFromFrame(rtiReadBytes);
  // The pushed PC lies three bytes past the SWI2: two for the opcode, one for the call number. A
  // return to $2024 looks up $2021.
  auto it = Pending.find(static_cast<uint32_t>(rtiStack) << 16 | static_cast<uint16_t>(r.PC - 3));
  if (it == Pending.end()) {
    // Several calls on one stack address: the latest is the one returning.
    for (auto j = Pending.begin(); j != Pending.end(); ++j)
      if (j->second.Stack == rtiStack && (it == Pending.end() || j->second.Serial > it->second.Serial)) it = j;
  }
  if (it == Pending.end()) {
    Out->Write(core::Format("i RTI      #%d returning from interrupt to $%04X\n", rtiCycle, r.PC));
    return;
  }
  // Moved out first, because erase ends the life of the entry.
  PendingSwi2 p = std::move(it->second);
  Pending.erase(it);
  Out->Write(core::Format("i RTI  %s #%d returning to SWI2 $%02X (%s): %s\n", p.Label, rtiCycle, p.Os9Num,
                          p.Call ? p.Call->Name : std::string_view("UNKNOWN"), FormatOs9Return(p.Call, r)));
}

namespace {

// Ends a register list: the last ", " becomes " )", else closes with tail.
void closeList(std::string& s, const char* tail) {
  // "( A=$01, " ends as "( A=$01 )", while a bare "( " just gets the tail.
  if (s.size() >= 2 && s.compare(s.size() - 2, 2, ", ") == 0) s.replace(s.size() - 2, 2, " )");
  else s += tail;
}

}  // namespace

std::string Os9Tracer::FormatCall(uint8_t number, const Os9ApiCall* call, const QbRegs& r) const {
  if (!call) return core::Format("$%02X = UNKNOWN ( D=$%04X, X=$%04X, Y=$%04X, U=$%04X )", number, r.D, r.X, r.Y, r.U);
  std::string s = core::Format("$%02X = %s ( ", number, call->Name);
  if (!call->A.empty()) s += core::Format("A=%s=$%02X, ", call->A, r.A);
  if (!call->B.empty()) {
    std::string_view err = Os9ApiErrorNames(r.B);
    // The error name is added just where the call's B holds an error code and the code is known;
    // elsewhere B may be a plain number of the same value.
    if (Os9HoldsErrorCode(call->B) && !err.empty()) s += core::Format("B=%s=$%02X=%s, ", call->B, r.B, err);
    else s += core::Format("B=%s=$%02X, ", call->B, r.B);
  }
  if (!call->D.empty()) s += core::Format("D=%s=$%04X, ", call->D, r.D);
  auto word = [&](const char* reg, std::string_view meaning, uint16_t v) {
    if (meaning.empty()) return;
    if (Os9PointsToString(meaning))
      s += core::Format("%s=%s=$%04X=%q, ", reg, meaning, v, FormatOs9StringFromRam(v));
    else s += core::Format("%s=%s=$%04X, ", reg, meaning, v);
  };
  word("X", call->X, r.X);
  word("Y", call->Y, r.Y);
  word("U", call->U, r.U);
  closeList(s, ")");
  return s;
}

std::string Os9Tracer::FormatOs9Return(const Os9ApiCall* call, const QbRegs& r) {
  // OS-9 reports failure by the carry bit, with the error code in B, so the other registers are
  // not shown.
  if (r.CC & 1) {
    std::string_view name = Os9ApiErrorNames(r.B);
    std::string desc = core::Trim(Os9ApiErrorDescription(r.B));
    if (!name.empty() && !desc.empty()) return core::Format("ERROR $%02X (%d.) %s: %s", r.B, r.B, name, desc);
    if (!name.empty()) return core::Format("ERROR $%02X (%d.) %s", r.B, r.B, name);
    return core::Format("ERROR $%02X (%d.)", r.B, r.B);
  }
  std::string s = "( ";
  if (call) {
    bool any = false;
    auto reg = [&](const char* f, std::string_view meaning, unsigned v) {
      if (meaning.empty()) return;
      s += core::Format(f, meaning, v);
      any = true;
    };
    reg("RA=%s=$%02X, ", call->RA, r.A);
    reg("RB=%s=$%02X, ", call->RB, r.B);
    reg("RD=%s=$%04X, ", call->RD, r.D);
    reg("RX=%s=$%04X, ", call->RX, r.X);
    reg("RY=%s=$%04X, ", call->RY, r.Y);
    reg("RU=%s=$%04X, ", call->RU, r.U);
    if (!any) s += "ok";
  } else {
    s += core::Format("RD=$%04X, RX=$%04X, RY=$%04X, RU=$%04X, ", r.D, r.X, r.Y, r.U);
  }
  closeList(s, " )");
  return s;
}

std::string Os9Tracer::FormatOs9StringFromRam(uint16_t addr) const {
  std::string s;
  // The 32-bit counter lets the loop end at 65536, where a 16-bit one would wrap to 0.
  for (uint32_t a = addr; a < Ram.size() && s.size() < 20; ++a) {
    uint8_t b = Ram[a];
    char c = static_cast<char>(b & 0x7F);
    // A space, a control byte or a comma ends the text and is left out; a character with its high
    // bit set is the last one and is kept.
    if (c < '!' || c > '~' || c == ',') break;
    s.push_back(c);
    if (b & 0x80) break;
  }
  return s;
}
