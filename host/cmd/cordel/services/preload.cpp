/*
 * Puts memory images from named host files into the emulated machine's address space.
 * PreUploadArgs hands each non-empty name to PreUpload, which picks a loader by suffix. DECB and
 * S-record data leaves as C_PRE_LOAD messages on ToPico, and a non-zero start address is sent as a
 * write to the reset vector. A ROM image is stored in the mirror held by the_ram instead, so that
 * must be set first. Records are sent while the file is still being parsed, so a panic part-way
 * leaves the earlier ones sent.
 */
#include "services/preload.h"

#include <algorithm>
#include <limits>

#include "base/logging.h"
#include "base/panic.h"
#include "core/exit.h"
#include "core/strings.h"
#include "link/message_types.h"
#include "mirror/ram.h"
#include "services/host_files.h"

namespace {

// Keeps the one-byte length form of C_PRE_LOAD: 0x80 + 2 + n stays below 0xC0.
constexpr size_t kMaxPreloadData = 60;
constexpr uint32_t kResetVector = 0xFFFE;
constexpr uint64_t kAddressSpace = 0x10000;
// Lines this long end the reading of an S-record file.
constexpr size_t kMaxSrecLine = 65536;
// An S-record file spends up to 14 bytes of text on a data byte (one byte a
// record, CR LF line ends): the whole 64K address space is about 0.9 MB, the
// CoCo 3's 512K about 7.3 MB. A DECB file of one-byte records spends 6.
constexpr uint64_t kMaxImageBytes = uint64_t{16} << 20;

core::Bytes readOrPanic(const std::string& name) {
  auto r = ReadRegularHostFile(name, kMaxImageBytes);
  if (!r.ok()) Panicf("cannot ReadFile %q: %v", name, r.error());
  return std::move(r.value());
}

// Raises the loader's own error around whatever fails inside body, so the
// message names the file before the cause.
template <class F>
void wrapped(const char* loader, const std::string& name, F&& body) {
  // Only PanicError is caught. Its text already begins with "PANIC:", so a nested failure shows
  // that prefix once per level.
  try {
    body();
  } catch (const PanicError& e) {
    Panicf("Error during %s(%q): %v", loader, name, std::string(e.what()));
  }
}

// The sum is taken in 64 bits and cannot wrap. One byte at $FFFF gives 0x10000 and passes; two
// give 0x10001 and panic.
void checkFits(const char* what, uint32_t addr, size_t n) {
  if (addr + uint64_t{n} > kAddressSpace) Panicf("%s of %d bytes at $%04X runs past $FFFF", what, n, addr);
}

// Sends data as C_PRE_LOAD messages of at most 60 bytes at consecutive addresses.
void sendData(ToPico& toPico, const char* logName, uint32_t addr, const uint8_t* data, size_t n) {
  // With n = 0 nothing is sent. 130 bytes go out as 60, 60 and 10, at offsets 0, 60 and 120.
  for (size_t done = 0; done < n;) {
    size_t k = std::min(kMaxPreloadData, n - done);
    uint32_t a = addr + static_cast<uint32_t>(done);
    core::Bytes chunk(data + done, data + done + k);
    Logf("%s: n=%d. a=%x d= { % 3x }", logName, k, a, chunk);
    // The length byte counts the two address bytes and the data: a full chunk gives 0x80 + 2 + 60
    // = 0xBE.
    core::Bytes msg{C_PRE_LOAD, static_cast<uint8_t>(0x80 + 2 + k), static_cast<uint8_t>(a >> 8),
                    static_cast<uint8_t>(a)};
    msg.insert(msg.end(), chunk.begin(), chunk.end());
    WriteBytes(toPico, std::move(msg));
    done += k;
  }
}

// Stores the start address high byte first at $FFFE, where the CPU fetches it on reset. 0x84
// covers two address and two data bytes.
void sendStart(ToPico& toPico, uint32_t addr) {
  WriteBytes(toPico, core::Bytes{C_PRE_LOAD, 0x84, kResetVector >> 8, kResetVector & 0xFF,
                                 static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)});
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Larger than any base in use, so the callers' test of the digit against the base refuses it.
  return 99;
}

// Exactly the hexadecimal digits of s, or false.
bool parseHex(std::string_view s, uint32_t* out) {
  if (s.empty()) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = digitValue(c);
    if (d >= 16) return false;
    // Has no overflow check: callers pass at most four digits, so v stays within 0xFFFF.
    v = v * 16 + static_cast<uint32_t>(d);
  }
  *out = v;
  return true;
}

uint32_t be16(const core::Bytes& b, size_t i) { return uint32_t{b[i]} << 8 | b[i + 1]; }

}  // namespace

std::string FormatSRecord(const SRecord& r) {
  return Format("{%c %d %v %d}", r.typenum, r.addr, r.data, r.checksum);
}

// Reads the whole text as one unsigned number of at most the given bits, or panics. A prefix
// chooses the base; signs and spaces are refused because they are not digits.
uint64_t SmartAtoi(std::string_view text, int bits) {
  struct Prefix {
    std::string_view text;
    int base;
  };
  static constexpr Prefix kPrefixes[] = {{"$", 16}, {"0x", 16}, {"0X", 16}, {"%", 2}, {"0b", 2}, {"0B", 2}};
  std::string_view s = text;
  // The leading 0 stays in s as a digit, so "0" still gives 0 and "08" fails as octal. A longer
  // prefix such as "0x" overrides this below.
  int base = core::StartsWith(s, "0") ? 8 : 10;
  for (const Prefix& p : kPrefixes) {
    if (core::StartsWith(s, p.text)) {
      base = p.base;
      s.remove_prefix(p.text.size());
      break;
    }
  }
  if (s.empty()) Panicf("Bad numeric parse: %q", text);
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const uint64_t limit = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : s) {
    int d = digitValue(c);
    // Tests v * base + d > limit without overflowing. For 16 bits and v = 6553, a last digit of 5
    // allows up to 6553 and passes, while 6 allows only 6552 and panics.
    if (d >= base || v > (limit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      Panicf("Bad numeric parse: %q", text);
    }
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return v;
}

// Lines other than S1 and S9 give nullopt and are no error; a malformed S1 or S9 panics with the
// line in the message.
std::optional<SRecord> DecodeSLine(std::string_view line) {
  if (line.size() < 2 || line[0] != 'S' || (line[1] != '1' && line[1] != '9')) return std::nullopt;
  core::WriteAll(1, "S");
  SRecord rec;
  try {
    rec.typenum = line[1];
    uint32_t count = 0;
    if (line.size() < 4 || !parseHex(line.substr(2, 2), &count)) {
      Panicf("Bad count field %q in SRecord %q", line.substr(2, 2), line);
    }
    // The count covers two address bytes, the data and one checksum byte. Below 3, count - 3 in
    // the loop would wrap.
    if (count < 3) Panicf("Count %d below 3 in SRecord %q", count, line);
    // Once this holds, the fixed offsets below lie inside the line. Characters beyond the counted
    // bytes are ignored.
    if (line.size() < 4 + 2 * size_t{count}) Panicf("SRecord %q is shorter than its count %d requires", line, count);
    if (!parseHex(line.substr(4, 4), &rec.addr)) Panicf("Bad address field %q in SRecord %q", line.substr(4, 4), line);
    uint32_t sum = count + (rec.addr >> 8) + (rec.addr & 0xFF);
    for (uint32_t i = 0; i < count - 3; i++) {
      std::string_view field = line.substr(8 + 2 * i, 2);
      uint32_t b = 0;
      if (!parseHex(field, &b)) Panicf("Bad data field %q, index %d, in SRecord %q", field, i, line);
      rec.data.push_back(static_cast<uint8_t>(b));
      sum += b;
    }
    std::string_view field = line.substr(2 + 2 * count, 2);
    uint32_t stored = 0;
    if (!parseHex(field, &stored)) Panicf("Bad checksum field %q in SRecord %q", field, line);
    rec.checksum = static_cast<uint8_t>(stored);
    // The right-hand value is the complement of the low byte of the sum: for S9030E00EE, 3 + 0x0E
    // = 0x11 gives 0xEE. A mismatch is logged and the record is still returned.
    Logf("checksum %x sum %x", stored, 0xFF ^ (sum & 0xFF));
  } catch (const PanicError& e) {
    Panicf("Error in DecodeSLine(%q): %v", line, std::string(e.what()));
  }
  return rec;
}

// A record is a control byte, a two-byte length, a two-byte address and then the data. Control
// 0xFF ends the load and carries the start address; a file that simply ends after a whole record
// is accepted too.
void PreUploadDecb(const std::string& name, ToPico& toPico) {
  wrapped("PreUploadDecb", name, [&] {
    const core::Bytes b = readOrPanic(name);
    size_t i = 0;
    while (i < b.size()) {
      const size_t left = b.size() - i;
      const uint8_t control = b[i];
      if (control != 0x00 && control != 0xFF) {
        Panicf("bad control byte $%x, which is %d bytes from end", control, left);
      }
      // Must come before the be16 calls, which do not check bounds, and before left - 5, which
      // would wrap.
      if (left < 5) Panicf("record cut short: control byte $%x, %d bytes from end", control, left);
      const uint32_t addr = be16(b, i + 3);
      if (control == 0xFF) {
        if (addr != 0) {
          Logf("PreUploadDecb: reset vector is %x", addr);
          sendStart(toPico, addr);
        }
        break;
      }
      const uint32_t len = be16(b, i + 1);
      if (left - 5 < len) Panicf("record of %d bytes at $%04X cut short, %d bytes from end", len, addr, left);
      checkFits("record", addr, len);
      sendData(toPico, "PreUploadDecb", addr, b.data() + i + 5, len);
      i += 5 + len;
    }
    Logf("PreUploadDecb: end while");
  });
}

void PreUploadSrec(const std::string& name, ToPico& toPico) {
  wrapped("PreUploadSrec", name, [&] {
    const core::Bytes b = readOrPanic(name);
    std::string text(b.begin(), b.end());
    // CR LF thus yields an extra empty line, which DecodeSLine skips, and a lone CR also ends a
    // line.
    std::replace(text.begin(), text.end(), '\r', '\n');
    for (size_t start = 0; start < text.size();) {
      size_t nl = text.find('\n', start);
      size_t end = nl == std::string::npos ? text.size() : nl;
      if (end - start >= kMaxSrecLine) {
        core::WriteAll(1, Format("Error reading file %q: %v\n", name, "line too long").c_str());
        // Leaves only the lambda, so the load ends without a panic and what was already sent stays
        // sent.
        return;
      }
      std::string_view line(text.data() + start, end - start);
      start = end + 1;
      Logf("SREC: line %q", line);
      std::optional<SRecord> rec = DecodeSLine(line);
      if (!rec) {
        Logf("=-=-= nil");
        continue;
      }
      if (rec->typenum == '1') {
        Logf("SREC[1] %v", FormatSRecord(*rec));
        checkFits("S1 record", rec->addr, rec->data.size());
        sendData(toPico, "PreUpload", rec->addr, rec->data.data(), rec->data.size());
      } else {
        Logf("SREC[9] %v", FormatSRecord(*rec));
        // An S9 does not stop the loop; later records are still sent. Address 0 counts as no start
        // address.
        if (rec->addr != 0) {
          Logf("PreUploadSrec: reset vector is %x", rec->addr);
          sendStart(toPico, rec->addr);
        }
      }
    }
  });
}

void PreUploadRom(const std::string& name, ToPico&, uint32_t addr) {
  wrapped("PreUploadRom", name, [&] {
    const core::Bytes b = readOrPanic(name);
    checkFits("ROM image", addr, b.size());
    // This reference keeps the mirror alive through the copy even if the_ram is replaced
    // meanwhile.
    std::shared_ptr<Rammer> ram = the_ram.load();
    if (!ram) Panicf("no RAM mirror");
    // Stored as they are: Poke1 would apply the I/O page's register rules.
    TrackRam track = ram->GetTrackRam();
    const uint32_t mask = ram->RamMask();
    for (size_t i = 0; i < b.size(); i++) {
      // Translated byte by byte, since the mirror decides where each CPU address lands.
      uint32_t p = ram->Physical(addr + static_cast<uint32_t>(i)) & mask;
      if (p < track.size()) StoreByte(track[p], b[i]);
    }
    ram->NoteWrite();
    Logf("PreUploadRom: loaded %q (%d bytes) at $%04X into the_ram", name, b.size(), addr);
  });
}

void PreUpload(const std::string& name, ToPico& toPico) {
  Logf("PreUpload: %q", name);
  auto endsWith = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (endsWith(".decb")) {
    PreUploadDecb(name, toPico);
  } else if (endsWith(".srec")) {
    PreUploadSrec(name, toPico);
  } else if (endsWith(".rom")) {
    std::vector<std::string> parts = core::Split(name, '.');
    // The address is the part just before "rom": "x.y.%1000.rom" loads at 8. SmartAtoi caps it at
    // 16 bits, so the cast loses nothing.
    if (parts.size() < 3) Panicf("Expected basename.address.rom in %q", name);
    uint32_t addr = static_cast<uint32_t>(SmartAtoi(parts[parts.size() - 2], 16));
    PreUploadRom(name, toPico, addr);
  } else {
    Panicf("Missing suffix on filename: %q (expected '.decb' or '.srec' or '.rom')", name);
  }
}

void PreUploadArgs(const std::vector<std::string>& args, ToPico& toPico) {
  for (const std::string& name : args) {
    if (!name.empty()) PreUpload(name, toPico);
  }
  Logf("PreUploadArgs: done.");
}
