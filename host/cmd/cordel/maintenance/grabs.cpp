/*
 * Reads the numbers given to the grab options and runs two one-shot exchanges with the board: one
 * copies its RAM to an output chunk by chunk, the other prints recent bus cycles. Both runs open a
 * connection through justConnect, end the process themselves with status 1 on failure and 0 on
 * success, and so never return to their caller. The RAM image is gathered whole in memory and
 * handed to WriteGrabOutput only after the last chunk, so a failed transfer writes nothing. The
 * number reader shares no state with them.
 */
#include "maintenance/grabs.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "link/roderov.h"
#include "maintenance/connect_kit.h"
#include "maintenance/grab_output.h"

namespace {

// Digits in base with an optional sign, all of the text, within 64 bits.
std::optional<int64_t> ParseSigned(std::string_view s, int base) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here, so "$--1" gives nothing.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  uint64_t mag = 0;
  // from_chars stops without an error at the first character that is no digit of the base, so the
  // end has to be compared too: "12 3" would otherwise pass as 12.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), mag, base);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(INT64_MAX);
  if (neg) {
    // The negative side reaches one further. That magnitude is returned as INT64_MIN directly,
    // because it does not fit an int64_t to be negated.
    if (mag > kMaxPos + 1) return std::nullopt;
    return mag == kMaxPos + 1 ? INT64_MIN : -static_cast<int64_t>(mag);
  }
  if (mag > kMaxPos) return std::nullopt;
  return static_cast<int64_t>(mag);
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::optional<int64_t> parseNum(std::string_view text) {
  std::string t = core::Trim(text);
  if (t.empty()) return std::nullopt;
  // After "$" the sign follows the prefix, the reverse of "0x": "$-10" gives -16.
  if (t[0] == '$') return ParseSigned(std::string_view(t).substr(1), 16);
  std::string_view s = t;
  // The sign is set aside so that the prefix stands in front, and rejoined for ParseSigned:
  // "-0x10" becomes "-10" in base 16, which is -16.
  std::string sign;
  if (s[0] == '+' || s[0] == '-') {
    sign = s.substr(0, 1);
    s.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" is too short for the octal case and stays decimal zero. "010" drops its 0 and reads
  // "10" in base 8, giving 8, while "08" fails on its digit.
  std::string prefix = Lower(s.substr(0, 2));
  if (prefix == "0x") base = 16, s.remove_prefix(2);
  else if (prefix == "0o") base = 8, s.remove_prefix(2);
  else if (prefix == "0b") base = 2, s.remove_prefix(2);
  else if (s.size() > 1 && s[0] == '0') base = 8, s.remove_prefix(1);
  // The sign belongs before the prefix only: "0x-1" is no number.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  return ParseSigned(sign + std::string(s), base);
}

void RunJustGetRam(const std::string& filename) {
  const std::string tag = "just-get-ram";
  const int lines = GrabLinesFd(filename);
  JustConnection c = justConnect(tag);
  // This total only lets the loop start; the first reply replaces it.
  int64_t offset = 0, total = 65536;
  core::Bytes image;
  bool first = true;
  while (offset < total) {
    RpcRequest req;
    req.Method = kVerbGetRam;
    // Fits 32 bits, since offset is below total and total is at most kMaxRamImage, 16777216.
    req.Offset = static_cast<int32_t>(offset);
    req.Length = kRamChunkSize;
    auto [resp, err] = RodeRovCallReq(*c.toPico, std::move(req), oneShotReplyTimeout(kRamChunkTimeout));
    if (err) {
      core::WriteAll(2, core::Format("%s: FAIL at offset 0x%04X: %v\n", tag, offset, err));
      core::Exit(1);
    }
    if (resp.Status != 0) {
      core::WriteAll(2, core::Format("%s: FAIL at offset 0x%04X: status=%d %s\n", tag, offset, resp.Status,
                                     resp.Message));
      core::Exit(1);
    }
    if (first) {
      first = false;
      // Only the first reply's Size counts, and one below 1 is taken as 65536.
      int64_t size = resp.Size < 1 ? 65536 : resp.Size;
      // Refused before anything is allocated for it.
      if (size > kMaxRamImage) {
        core::WriteAll(2, core::Format("%s: FAIL: board reports %d bytes of RAM\n", tag, size));
        core::Exit(1);
      }
      image.assign(static_cast<size_t>(size), 0);
      core::WriteAll(lines, core::Format("%s: reading %d bytes in %d-byte chunks...\n", tag, size, kRamChunkSize));
      total = size;
    }
    // Without this exit an empty chunk would leave offset unchanged and the loop would not end.
    // Bytes not received stay zero.
    if (resp.Data.empty()) break;
    const size_t end = static_cast<size_t>(offset) + resp.Data.size();
    // A chunk may run past the reported size: 2048 bytes at offset 64512 of 65536 end at 66560, so
    // the image grows before the copy.
    if (end > image.size()) image.resize(end, 0);
    std::memcpy(image.data() + offset, resp.Data.data(), resp.Data.size());
    offset = static_cast<int64_t>(end);
  }

  if (auto err = WriteGrabOutput(filename, image)) {
    core::WriteAll(2, core::Format("%s: FAIL writing %s: %v\n", tag, filename, err));
    core::Exit(1);
  }
  core::WriteAll(lines, core::Format("%s: OK (saved %d bytes to %s)\n", tag, image.size(), filename));
  core::Exit(0);
}

void RunJustGetCycles() {
  const std::string tag = "just-get-cycles";
  JustConnection c = justConnect(tag);
  {
    // The status is extra: a failure here does not stop the cycles from being fetched.
    auto [resp, err] = RodeRovCall(*c.toPico, kVerbGetStatus, {}, oneShotReplyTimeout(kGetStatusTimeout));
    if (err) core::WriteAll(2, core::Format("get-status err: %v\n", err));
    else if (resp.Status == 0) core::WriteAll(1, core::Format("STATUS: %s\n", resp.Message));
  }
  auto [resp, err] = RodeRovCall(*c.toPico, kVerbGetCycles, {}, oneShotReplyTimeout(kGetCyclesTimeout));
  // A refusal is a failure, not an empty list.
  if (reportCallFailure(tag, resp, err)) core::Exit(1);
  // Four bytes make a record; the division drops an incomplete one at the end, so 10 bytes give 2
  // records.
  const size_t n = resp.Data.size() / 4;
  std::string out = core::Format("LAST %d BUS CYCLES:\n", n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* r = &resp.Data[i * 4];
    // Bytes 0 and 1 are the address, high byte first, byte 2 the value, and bit 0 of byte 3 marks
    // a read: D0 12 7F 01 prints as R $D012 -> $7F.
    out += core::Format("  [%3d] %s $%04X -> $%02X\n", i, (r[3] & 1) ? "R" : "W", (r[0] << 8) | r[1], r[2]);
  }
  core::WriteAll(1, out);
  core::Exit(0);
}
