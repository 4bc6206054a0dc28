/*
 * Prints a post-mortem of the emulated 6309 to standard output, from the interrupt vectors down to
 * the current NitrOS-9 process, its saved registers, code, stack and direct page.
 * Dump6309PanicState drives it: it saves a 64 KiB memory image through WriteFaultImage, then
 * follows pointers through guest memory and hands a writer to dumpDisasm and dumpHexLines. Guest
 * memory may be damaged by then, so the descriptor, stack and code addresses are range-checked
 * before use. A failed image write costs only a warning, and the report goes on.
 */
#include "trace/panic_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/exit.h"
#include "trace/cycle_trace.h"
#include "lib/decode.h"
#include "base/logging.h"

// Read on each report, so a new value takes effect with the next one.
std::string faultImagePath = "/tmp/fault.img";

namespace {

// NitrOS-9 Level 1 direct-page vectors and process descriptor offsets.
constexpr uint32_t D_SWI3 = 0x2C, D_SWI2 = 0x2E, D_FIRQ = 0x30, D_IRQ = 0x32, D_SWI = 0x34, D_NMI = 0x36;
constexpr uint32_t D_UsrSvc = 0x40, D_SysSvc = 0x42, D_UsrDis = 0x44, D_SysDis = 0x46, D_Proc = 0x4B;
constexpr uint32_t D_MDREG = 0x88;
// Added to the descriptor address found at D_Proc. P_SP and P_User are read as words, the others
// on this line as bytes.
constexpr uint32_t P_ID = 0, P_PID = 1, P_SP = 4, P_PagCnt = 8, P_User = 9, P_Prior = 11, P_State = 13;
constexpr uint32_t P_PModul = 18;

const std::string kHashes(70, '#');

// Writes the image through a fresh file renamed into place, so a link planted
// at the shared path is replaced rather than followed.
core::Error WriteFaultImage(const std::string& path, const std::vector<uint8_t>& image) {
  // mkstemp fills in the X's in place and so needs a writable buffer ending in zero. The temporary
  // file sits beside the target because rename cannot cross file systems.
  std::string tmp = path + ".XXXXXX";
  std::vector<char> name(tmp.begin(), tmp.end());
  name.push_back('\0');
  int fd = mkstemp(name.data());
  if (fd < 0) return core::Errorf("open %s: %s", path, std::strerror(errno));
  core::Error err;
  // mkstemp creates the file readable by its owner only; this opens it for reading by others.
  if (fchmod(fd, 0644) != 0) err = core::Errorf("chmod %s: %s", path, std::strerror(errno));
  // write may take fewer bytes than offered, so the loop goes on from off. An interrupted call is
  // repeated; a result of 0 counts as an error, or the loop could spin forever.
  for (size_t off = 0; !err && off < image.size();) {
    ssize_t n = write(fd, image.data() + off, image.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = core::Errorf("write %s: %s", path, std::strerror(errno));
    else off += static_cast<size_t>(n);
  }
  // Some write errors surface only at close. An earlier error is kept, since it is nearer to the
  // cause.
  if (close(fd) != 0 && !err) err = core::Errorf("close %s: %s", path, std::strerror(errno));
  // Renamed only once the data is complete, so the path holds either the previous image or a whole
  // new one. On any error the temporary file is removed.
  if (!err && rename(name.data(), path.c_str()) != 0) err = core::Errorf("rename %s: %s", path, std::strerror(errno));
  if (err) unlink(name.data());
  return err;
}

}  // namespace

// One letter per condition-code bit, from bit 7 down, in upper case when set: $50 gives
// "eFhInzvc".
std::string formatCC(uint8_t cc) {
  const char* letters = "efhinzvc";
  std::string s;
  for (int bit = 7; bit >= 0; --bit) {
    char c = letters[7 - bit];
    s.push_back((cc >> bit) & 1 ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return s;
}

// Prints whole 16-byte rows, so start is rounded down and end up: $1234 to $1254 gives the three
// rows from $1230 to $125F. The 64-bit arithmetic keeps the rounding from wrapping when end is
// near the top of 32 bits.
void dumpHexLines(const ReportWriter& w, TrackRam bytes, uint32_t start, uint32_t end) {
  const uint64_t len = bytes.size();
  if (len == 0 || start >= len) return;
  uint64_t stop = std::min<uint64_t>(len, end);
  uint64_t limit = std::min<uint64_t>(len, (stop + 15) / 16 * 16);
  uint64_t first = start / 16 * 16;
  bool inZeroRun = false;
  for (uint64_t row = first; row < limit; row += 16) {
    bool allZero = true;
    for (uint64_t i = row; i < row + 16 && i < len; ++i) allZero = allZero && LoadByte(bytes[i]) == 0;
    // The first and last rows are printed even when all zero, so the extent stays visible; a run
    // of zero rows between them shrinks to a single "*".
    bool edge = row == first || row + 16 >= limit;
    if (allZero && !edge) {
      if (!inZeroRun) w("  *\n");
      inZeroRun = true;
      continue;
    }
    inZeroRun = false;
    std::string hex, chars;
    // Runs over all 16 columns even past the end of memory, padding with blanks to keep the text
    // column aligned.
    for (uint64_t i = row; i < row + 16; ++i) {
      if (i < len) {
        uint8_t b = LoadByte(bytes[i]);
        hex += Format("%02X ", b);
        chars.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
      } else {
        hex += "   ";
        chars.push_back(' ');
      }
      if (i == row + 7) hex.push_back(' ');
    }
    w(Format("  $%04X: %s |%s|\n", row, hex, chars));
  }
}

// Steps by the length of each decoded instruction. A byte that does not decode is shown as unknown
// and skipped alone, so decoding can fall back into step. The listing stops at $FFF0, where the
// vectors begin.
void dumpDisasm(const ReportWriter& w, Rammer& ram, uint32_t start, int count) {
  TrackRam bytes = ram.GetTrackRam();
  uint32_t a = start;
  for (int line = 0; line < count && a < 0xFFF0 && a < bytes.size(); ++line) {
    const char* marker = a == start ? "=>" : "  ";
    // A copy of the next bytes for the decoder; n is less than 8 near the end of memory, so the
    // decoder is not offered bytes that do not exist.
    uint8_t window[8] = {};
    size_t n = std::min<size_t>(sizeof window, bytes.size() - a);
    for (size_t i = 0; i < n; ++i) window[i] = LoadByte(bytes[a + i]);
    lib::Decoded d = lib::Decode(std::span<const uint8_t>(window, n));
    if (d.ok && d.numBytes > 0) {
      std::string hex;
      for (int i = 0; i < d.numBytes; ++i) hex += (i ? " " : "") + Format("%02X", window[i]);
      w(Format("  %s $%04X:  %-12s %s\n", marker, a, hex, std::string(d.disasm.view())));
      a += static_cast<uint32_t>(d.numBytes);
    } else {
      w(Format("  %s $%04X:  %02X             <unknown>\n", marker, a, window[0]));
      a += 1;
    }
  }
}

void Dump6309PanicState(std::shared_ptr<Rammer> ram) {
  auto w = [](const std::string& s) { core::WriteAll(1, s.data(), s.size()); };
  w("\n" + kHashes + "\n#                       TARGET 6309 CPU PANIC                        #\n" + kHashes + "\n");
  if (!ram) {
    w("Error: ram is nil, cannot dump CPU state.\n");
    return;
  }
  TrackRam bytes = ram->GetTrackRam();
  // The image is exactly the first 65536 bytes; with less memory than that it is left out without
  // a message.
  if (bytes.size() >= 65536) {
    std::vector<uint8_t> image(65536);
    for (size_t i = 0; i < image.size(); ++i) image[i] = LoadByte(bytes[i]);
    core::Error err = WriteFaultImage(faultImagePath, image);
    if (err) w(Format("Warning: failed to write %s: %v\n\n", faultImagePath, err));
    else w(Format("Core memory dump written to %s (65536 bytes)\n\n", faultImagePath));
  }
  auto word = [&](uint32_t a) { return ram->Peek2(a); };
  auto byte = [&](uint32_t a) { return ram->Peek1(a); };
  w("--- 6309 SYSTEM VECTORS ($FFF0-$FFFF) ---\n");
  w(Format("  RESET: $%04X    NMI:  $%04X    SWI:  $%04X    IRQ:  $%04X\n", word(0xFFFE), word(0xFFFC), word(0xFFFA),
           word(0xFFF8)));
  w(Format("  FIRQ:  $%04X    SWI2: $%04X    SWI3: $%04X    TRAP: $%04X\n", word(0xFFF6), word(0xFFF4), word(0xFFF2),
           word(0xFFF0)));
  w("\n--- NitrOS-9 DIRECT PAGE VECTORS ($0020-$0048) ---\n");
  w(Format("  D.SWI3:   $%04X    D.SWI2:   $%04X    D.FIRQ:   $%04X\n", word(D_SWI3), word(D_SWI2), word(D_FIRQ)));
  w(Format("  D.IRQ:    $%04X    D.SWI:    $%04X    D.NMI:    $%04X\n", word(D_IRQ), word(D_SWI), word(D_NMI)));
  w(Format("  D.SysSvc: $%04X    D.UsrSvc: $%04X    D.SysDis: $%04X    D.UsrDis: $%04X\n", word(D_SysSvc),
           word(D_UsrSvc), word(D_SysDis), word(D_UsrDis)));
  w("\n--- CURRENT PROCESS & CPU REGISTERS ---\n");
  uint32_t d = word(D_Proc);
  // Zero or an address in the top page is not taken for a descriptor. The process, register and
  // stack parts are then left out, but the direct page and bus state still follow.
  if (d == 0 || d >= 0xFF00) {
    w(Format("  D.Proc: $%04X (No active NitrOS-9 process descriptor)\n", d));
  } else {
    uint32_t pid = byte(d + P_ID), ppid = byte(d + P_PID), state = byte(d + P_State), prior = byte(d + P_Prior);
    uint32_t pages = byte(d + P_PagCnt), user = word(d + P_User), m = word(d + P_PModul), s = word(d + P_SP);
    std::string name = "<unknown>";
    // $87CD marks the start of an OS-9 module, and the word at offset 4 is the distance from there
    // to its name. Without the mark the name stays "<unknown>".
    if (m != 0 && m < 0xFF00 && word(m) == 0x87CD) {
      name.clear();
      uint32_t at = m + word(m + 4);
      // The last character of a name has bit 7 set: a final "l" is stored as $EC. The limit of 32
      // ends the loop when no such byte turns up.
      for (int i = 0; i < 32; ++i) {
        uint8_t c = byte(at + static_cast<uint32_t>(i));
        name.push_back(static_cast<char>(c & 0x7F));
        if (c & 0x80) break;
      }
    }
    w(Format("  Process:  D.Proc=$%04X  PID=%d  PPID=%d  User=%d  Prior=%d  Pages=%d ($%04X bytes)\n", d, pid, ppid,
             user, prior, pages, pages * 256));
    w(Format("  Module:   $%04X %q (State: $%02X)\n", m, name, state));
    w(Format("  P$SP:     $%04X\n", s));
    if (s >= 0x0100 && s <= 0xFFEE) {
      // Registers come from the frame saved on the process's stack, not from the running CPU: CC,
      // A, B and DP as bytes, then X, Y, U and PC as words up to s + 11. The S printed below is
      // the address of this frame.
      uint8_t cc = byte(s), a = byte(s + 1), b = byte(s + 2), dp = byte(s + 3);
      uint32_t x = word(s + 4), y = word(s + 6), u = word(s + 8), pc = word(s + 10);
      w(Format("\n  PC: $%04X    S:  $%04X    U: $%04X\n", pc, s, u));
      w(Format("  X:  $%04X    Y:  $%04X    D: $%04X (A=$%02X B=$%02X)\n", x, y, a * 256 + b, a, b));
      w(Format("  DP: $%02X      CC: $%02X [%s]\n", dp, cc, formatCC(cc)));
      w(Format("       Flags: E=%d F=%d H=%d I=%d N=%d Z=%d V=%d C=%d\n", cc >> 7 & 1, cc >> 6 & 1, cc >> 5 & 1,
               cc >> 4 & 1, cc >> 3 & 1, cc >> 2 & 1, cc >> 1 & 1, cc & 1));
      // Taken from the byte at D_MDREG in memory; a zero leaves the line out.
      if (uint8_t md = byte(D_MDREG)) w(Format("  6309 MD: $%02X\n", md));
      // Leaves out address 0 and the vector area, where dumpDisasm would print nothing.
      if (pc >= 1 && pc <= 0xFFEF) {
        w("\n--- CODE DISASSEMBLY AT PC ---\n");
        dumpDisasm(w, *ram, pc, 8);
      }
      // The first 12 of these 32 bytes are the register frame decoded above; the rest is what the
      // process had stacked before it.
      w(Format("\n--- STACK MEMORY (S = $%04X) ---\n", s));
      dumpHexLines(w, bytes, s, s + 32);
    }
  }
  w("\n--- DIRECT PAGE ($0000-$00FF) ---\n");
  dumpHexLines(w, bytes, 0, 256);
  w("\n--- CORDEL BUS & SYSTEM CALL STATE ---\n");
  w(Format("  Total Bus Cycles: %d\n", Cycle));
  // Zero in Swi2PC is taken as no SWI2 recorded, and the line is omitted.
  if (Swi2PC != 0) w(Format("  Last SWI2 Call:   $%04X (Num=$%02X at Cycle %d)\n", Swi2PC, Swi2Num, Swi2Cycle));
  w(kHashes + "\n");
}
