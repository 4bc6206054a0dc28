#include "os9/os9_call_text.h"

#include <array>
#include <string_view>

#include "base/logging.h"

namespace {

using Frame = std::array<uint8_t, 12>;  // CC A B DP XH XL YH YL UH UL PCH PCL

// Short records read as zeros rather than past their end.
uint8_t DataAt(EventDatas datas, size_t i) { return i < datas.size() ? datas[i] : 0; }

Regs RegsOf(const Frame& f) {
  Regs r;
  r.cc = f[0];
  r.a = f[1];
  r.b = f[2];
  r.dp = f[3];
  r.d = uint32_t{f[1]} << 8 | f[2];
  r.x = uint32_t{f[4]} << 8 | f[5];
  r.y = uint32_t{f[6]} << 8 | f[7];
  r.u = uint32_t{f[8]} << 8 | f[9];
  return r;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "label=meaning=value, " for a register the call uses.
void AddItem(std::string& s, std::string_view label, std::string_view meaning, const std::string& value) {
  if (!meaning.empty()) s += Format("%s=%s=%s, ", label, meaning, value);
}

std::string Hex2(uint32_t v) { return Format("%02x", v); }
std::string Hex4(uint32_t v) { return Format("%04x", v); }

}  // namespace

Os9EventText FormatOs9Call(uint8_t os9num, const Os9ApiCall* call, EventDatas datas, const StringAt& stringAt) {
  // SWI2 writes PC low first and CC last: bytes 13 down to 2 are the frame.
  Frame f;
  std::string line;
  for (size_t k = 0; k < f.size(); ++k) {
    f[k] = DataAt(datas, 13 - k);
    if (k) line += ' ';
    line += Format("%02x", f[k]);
  }
  Logf("%s", line);
  Regs r = RegsOf(f);

  std::string s;
  if (call) {
    s = Format("$%02x = %s ( ", os9num, call->Name);
    AddItem(s, "A", call->A, Hex2(r.a));
    AddItem(s, "B", call->B,
            Os9HoldsErrorCode(call->B) ? Format("%02x=%q", r.b, Os9ApiErrorNames(r.b)) : Hex2(r.b));
    AddItem(s, "D", call->D, Hex4(r.d));
    AddItem(s, "X", call->X, Os9PointsToString(call->X) ? Format("%04x=%q", r.x, stringAt(r.x)) : Hex2(r.x));
    AddItem(s, "Y", call->Y, Hex4(r.y));
    AddItem(s, "U", call->U, Hex4(r.u));
  } else {
    s = Format("$%02x = UNKNOWN ( D=%04x, X=%04x, Y=%04x, U=%04x, ", os9num, r.d, r.x, r.y, r.u);
  }
  s += ")";
  return {std::move(s), r};
}

Os9EventText FormatOs9Return(uint8_t, const Os9ApiCall* call, EventDatas datas, const StringAt& stringAt) {
  Frame f;
  for (size_t k = 0; k < f.size(); ++k) f[k] = DataAt(datas, k);
  Regs r = RegsOf(f);

  if (r.cc & 0x01) {
    return {Format("ERROR(=$%x=%d.=%s=) *** %s ***", r.b, r.b, Os9ApiErrorNames(r.b),
                   TrimBlanks(Os9ApiErrorDescription(r.b))),
            r};
  }
  std::string s = "( ";
  if (call) {
    AddItem(s, "RA", call->RA, Hex2(r.a));
    AddItem(s, "RB", call->RB, Hex2(r.b));
    AddItem(s, "RD", call->RD, Hex4(r.d));
    // Every row naming a returned X names an entry X; its kind decides.
    AddItem(s, "RX", call->RX, Os9PointsToString(call->X) ? Format("%04x=%q", r.x, stringAt(r.x)) : Hex4(r.x));
    AddItem(s, "RY", call->RY, Hex4(r.y));
    AddItem(s, "RU", call->RU, Hex4(r.u));
  } else {
    s += Format("RD=%04x, RX=%04x, RY=%04x, RU=%04x", r.d, r.x, r.y, r.u);
  }
  s += ")";
  return {std::move(s), r};
}
