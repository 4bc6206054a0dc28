/*
 * Loads a BASIC program from a host file into the RAM of a running Color BASIC, and saves the one
 * in RAM back to a file. Both commands first go through connectToBasic, which takes the channel
 * and the mirror and reads BASIC's pointers from the zero page. Loading then writes the program
 * image and sets the pointers to match; saving reads from TXTTAB up to VARTAB and writes the bytes
 * or a text listing. The Execute functions return their errors, and the handle functions print
 * them.
 */
#include "services/load_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/logging.h"
#include "core/exit.h"
#include "core/strings.h"
#include "link/board_channel.h"
#include "mirror/ram.h"
#include "services/basic.h"
#include "services/file_handles.h"
#include "services/guest_ram.h"
#include "services/host_files.h"

namespace {

// Color BASIC's zero page.
constexpr uint32_t ARYDIS = 0x0008;
// One read of 0x10 to 0x2F covers the three pointers needed; the indexes below are offsets into
// it, so TXTTAB at 0x19 is index 9.
constexpr uint32_t kZeroPage = 0x0010;
constexpr uint32_t kZeroPageLength = 32;
constexpr size_t kTxttabIndex = 0x19 - kZeroPage;
constexpr size_t kVartabIndex = 0x1B - kZeroPage;
constexpr size_t kMemsizIndex = 0x27 - kZeroPage;
constexpr uint32_t VARTAB = 0x001B;
constexpr uint32_t STRTAB = 0x0023;
constexpr uint32_t OLDPTR = 0x002D;
constexpr uint32_t DATPTR = 0x0033;
constexpr uint32_t CHARAD = 0x00A6;
// The program must stay below the I/O page.
constexpr uint64_t kProgramLimit = 0xFF00;

// The 6809 stores words high byte first: 0x1F01 becomes 0x1F, 0x01.
core::Bytes word(uint32_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
// Needs i + 1 inside the buffer, so callers check the length of a read first.
uint32_t wordAt(const core::Bytes& b, size_t i) { return uint32_t{b[i]} << 8 | b[i + 1]; }

// What both commands need before they touch the program: the link, the
// mirror and the zero page of a running BASIC.
struct Basic {
  // Shared ownership keeps the channel and the mirror alive for the whole command, even if the
  // globals are replaced meanwhile.
  std::shared_ptr<ToPico> ch;
  std::shared_ptr<Rammer> ram;
  uint32_t txttab = 0;
  uint32_t vartab = 0;
  uint32_t memsiz = 0;
};

core::Result<Basic> connectToBasic() {
  Basic b;
  b.ch = currentChannelToPico.load();
  if (!b.ch) return core::Errorf("Error: not connected to Pico");
  b.ram = the_ram.load();
  if (!b.ram) return core::Errorf("Error: the_ram is nil");
  auto zp = ReadGuestRam(*b.ch, *b.ram, kZeroPage, kZeroPageLength);
  if (!zp.ok()) return core::Errorf("Error reading zero-page from Pico: %v", zp.error());
  // A short read still counts as success in ReadGuestRam, and the words below would then be taken
  // from past the end.
  if (zp->size() < kZeroPageLength) return core::Errorf("Error: short read of zero-page from Pico (%d bytes)", zp->size());
  b.txttab = wordAt(*zp, kTxttabIndex);
  b.vartab = wordAt(*zp, kVartabIndex);
  b.memsiz = wordAt(*zp, kMemsizIndex);
  // A nonzero TXTTAB also keeps txttab - 1 in the load command from wrapping.
  if (b.txttab == 0) return core::Errorf("Error: TXTTAB is 0; BASIC does not appear to be running");
  return b;
}

// The file the load argument names: itself, else with ".bas" added.
core::Result<std::string> programFile(const std::string& arg) {
  struct stat st;
  if (stat(arg.c_str(), &st) == 0) return arg;
  // Kept because the second stat overwrites errno; the error then speaks of the name as it was
  // typed.
  int first = errno;
  std::string withSuffix = arg + ".bas";
  if (stat(withSuffix.c_str(), &st) == 0) return withSuffix;
  return core::Errorf("File error: %v", sysError("stat", arg, first));
}

// Parent directories of a saved file; a failure shows in the write after.
void makeParents(const std::string& name) {
  size_t slash = name.rfind('/');
  // A bare name or one directly under "/" has no parent to make; "a/b/c.bas" asks for "a/b".
  if (slash == std::string::npos || slash == 0) return;
  std::string dir = name.substr(0, slash);
  if (dir == ".") return;
  (void)MkdirAll(dir, 0755);
}

core::Error writeWholeFile(const std::string& name, const core::Bytes& data) {
  // O_NONBLOCK: a FIFO nobody reads fails the open at once instead of holding
  // the console commands; the write itself blocks as usual.
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  if (fd < 0) return sysError("open", name, errno);
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    int e = errno;
    close(fd);
    return sysError("open", name, e);
  }
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = write(fd, data.data() + off, data.size() - off);
    // An interrupted write took nothing, so it is retried from the same offset. A partial write
    // just advances the offset and goes round again.
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int e = errno;
      close(fd);
      return sysError("write", name, e);
    }
    off += static_cast<size_t>(w);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (close(fd) != 0) return sysError("close", name, errno);
  return {};
}

void printFailure(const core::Error& err) {
  if (err) core::WriteAll(1, Format("\r*** %v\r\n", err));
}

}  // namespace

core::Error ExecuteLoadCommand(const std::string& argument) {
  std::string arg = core::Trim(argument);
  if (arg.empty()) return core::Errorf("Usage: ~load <filename.bas>");
  auto file = programFile(arg);
  if (!file.ok()) return file.error();
  auto basic = connectToBasic();
  if (!basic.ok()) return basic.error();
  ToPico& ch = *basic->ch;
  Rammer& ram = *basic->ram;
  const uint32_t txttab = basic->txttab;
  const uint32_t memsiz = basic->memsiz;

  auto link = ReadGuestRam(ch, ram, txttab, 2);
  if (!link.ok()) return core::Errorf("Error reading TXTTAB from Pico: %v", link.error());
  if (link->size() < 2) return core::Errorf("Error: short read of TXTTAB link pointer");
  // An empty program is a zero link word at TXTTAB; anything else means there are lines that the
  // load would overwrite.
  if (wordAt(*link, 0) != 0) return core::Errorf("Program already in RAM. Please type NEW before ~load");

  // The image is built for this address because the links between BASIC lines are absolute.
  auto program = LoadBasicFile(*file, static_cast<uint16_t>(txttab));
  if (!program.ok()) return core::Errorf("Load error: %v", program.error());
  const uint64_t end = program->End;
  // The end must stay below MEMSIZ: an end equal to it is refused. A MEMSIZ of zero skips this
  // check and the STRTAB update further down.
  if (memsiz != 0 && end >= memsiz) {
    return core::Errorf("Error: program too large (ends at 0x%04X, MEMSIZ is 0x%04X)", end, memsiz);
  }
  // The pointers keep only 16 bits: an image reaching the I/O page or past
  // $FFFF would be written over the registers or wrapped into the zero page.
  if (end > kProgramLimit) return core::Errorf("Error: program too large for memory (ends at 0x%04X)", end);

  // BASIC expects a zero byte just before the program, and DATPTR and CHARAD are pointed at it
  // below. The refusals above all come before this first write.
  if (auto err = WriteGuestRam(ch, ram, txttab - 1, core::Bytes{0})) {
    return core::Errorf("Error writing preceding null byte: %v", err);
  }
  if (auto err = WriteGuestRam(ch, ram, txttab, program->Bytes)) {
    return core::Errorf("Error writing program to RAM: %v", err);
  }
  // VARTAB, ARYTAB and the end of the arrays.
  const uint8_t hi = static_cast<uint8_t>(end >> 8), lo = static_cast<uint8_t>(end);
  // The same address three times leaves no room between the pointers, so there are no variables or
  // arrays. An end of 0x2345 gives 23 45 23 45 23 45.
  const core::Bytes ends{hi, lo, hi, lo, hi, lo};
  if (auto err = WriteGuestRam(ch, ram, VARTAB, ends)) return core::Errorf("Error updating VARTAB/ARYTAB: %v", err);
  if (memsiz != 0) {
    // Strings grow down from the top of memory, so STRTAB equal to MEMSIZ means that string space
    // is empty.
    if (auto err = WriteGuestRam(ch, ram, STRTAB, word(memsiz))) return core::Errorf("Error updating STRTAB: %v", err);
  }
  // A zero here leaves CONT nothing to continue, since the old position belongs to another
  // program.
  if (auto err = WriteGuestRam(ch, ram, OLDPTR, word(0))) return core::Errorf("Error updating OLDPTR: %v", err);
  // As after RESTORE, the next READ searches for DATA from the start of the program.
  if (auto err = WriteGuestRam(ch, ram, DATPTR, word(txttab - 1))) return core::Errorf("Error updating DATPTR: %v", err);
  if (auto err = WriteGuestRam(ch, ram, CHARAD, word(txttab - 1))) return core::Errorf("Error updating CHARAD: %v", err);
  // Zero allows array subscripts again in variable names.
  if (auto err = WriteGuestRam(ch, ram, ARYDIS, core::Bytes{0})) return core::Errorf("Error updating ARYDIS: %v", err);

  core::WriteAll(1, Format("\r*** Loaded %d lines (%d bytes) from %s into RAM at 0x%04X (VARTAB=0x%04X)\r\n",
                           program->Lines, program->Bytes.size(), *file, txttab, end));
  return {};
}

core::Error ExecuteSaveCommand(const std::string& argument) {
  std::string name = core::Trim(argument);
  size_t first = name.find_first_not_of("\"'");
  // Strips quotes at both ends; a name made of nothing but quotes becomes empty and gets the usage
  // text.
  name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of("\"'") - first + 1);
  if (name.empty()) return core::Errorf("Usage: ~save <filename.bas|filename.txt>");
  auto basic = connectToBasic();
  if (!basic.ok()) return basic.error();
  ToPico& ch = *basic->ch;
  Rammer& ram = *basic->ram;
  const uint32_t txttab = basic->txttab;
  const uint32_t vartab = basic->vartab;
  // An empty program is just its two-byte zero link: TXTTAB 0x1F01 with VARTAB 0x1F03. This also
  // keeps the subtraction below from going negative.
  if (vartab <= txttab + 2) return core::Errorf("No program in RAM to save");

  auto link = ReadGuestRam(ch, ram, txttab, 2);
  if (!link.ok()) return core::Errorf("Error reading TXTTAB from Pico: %v", link.error());
  if (link->size() < 2 || wordAt(*link, 0) == 0) return core::Errorf("No program in RAM to save");

  const uint32_t want = vartab - txttab;
  auto bytes = ReadGuestRam(ch, ram, txttab, want);
  if (!bytes.ok()) return core::Errorf("Error reading program from Pico RAM: %v", bytes.error());
  if (bytes->size() < want) {
    return core::Errorf("Error: short read of program from RAM (expected %d, got %d)", want, bytes->size());
  }
  // ReadGuestRam does not touch the mirror, so the bytes are copied here, once the full length has
  // arrived.
  for (uint32_t i = 0; i < want; i++) ram.Poke1(txttab + i, (*bytes)[i]);

  // Parsed for both formats, so a program that does not parse is refused before any file is
  // opened; the closing message also needs the line count.
  auto lines = ParseTokenizedBasic(*bytes);
  if (!lines.ok()) return core::Errorf("Error parsing BASIC program from RAM: %v", lines.error());

  core::Bytes out;
  std::string lower = name;
  // The cast matters because tolower is undefined for negative char values. The lowered copy
  // serves only the suffix test; the file keeps its own case.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".txt") == 0) {
    for (const BasicLine& l : *lines) {
      std::string text = Format("%d %s\n", l.LineNum, DetokenizeLine(l.Tokens));
      out.insert(out.end(), text.begin(), text.end());
    }
  } else {
    // The binary format starts with 0xFF and the length, high byte first: 0x0123 bytes give FF 01
    // 23. The length is a difference of two 16-bit pointers, so it fits.
    out = {0xFF, static_cast<uint8_t>(want >> 8), static_cast<uint8_t>(want)};
    out.insert(out.end(), bytes->begin(), bytes->end());
  }
  makeParents(name);
  if (auto err = writeWholeFile(name, out)) return core::Errorf("File write error: %v", err);
  core::WriteAll(1, Format("\r*** Saved %d lines (%d bytes) to %s\r\n", lines->size(), out.size(), name));
  return {};
}

void handleLoadCommand(const std::string& argument) { printFailure(ExecuteLoadCommand(argument)); }
void handleSaveCommand(const std::string& argument) { printFailure(ExecuteSaveCommand(argument)); }
