/*
 * Guest byte writes are routed before they are stored: dropped, redirected to an I/O register, or
 * passed to plain RAM. Beside that are a label for the current process and a numbered hex dump of
 * RAM to the log.
 */
#include "mirror/coco1_ram.h"

#include "base/logging.h"

std::atomic<uint32_t> LastSerialNumber{0};
std::mutex Coco1Ram_Coco1Ram_Mutex;

uint32_t MintSerial() { return LastSerialNumber.fetch_add(1) + 1; }

void Coco1Ram::Poke1(uint32_t address, uint8_t data) {
  uint32_t a = address & COCO1_RAM_MASK;
  uint32_t reg = 0;
  switch (RouteGuestWrite(a, data, pia1, &reg)) {
    case GuestWrite::Drop:
      // Leaves before NoteWrite as well, so a dropped write is not noted.
      return;
    case GuestWrite::IoRegister:
      a = COCO1_IO_PHYS + reg;
      break;
    case GuestWrite::Pass:
      break;
  }
  StoreByte(trackRam[a], data);
  NoteWrite();
}

std::string Coco1Ram::Who() {
  uint32_t proc = Peek2(L1_D_Proc);
  if (proc == 0) return "";
  return Format("<%d>", Peek1(proc + L1_P_ID));
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ";%06x: " then the 16 bytes in groups of four, then the characters.
std::string DumpRamLine(uint32_t row, const uint8_t* b) {
  std::string line = Format(";%06x: ", row);
  for (int j = 0; j < 16; j++) {
    if (j % 4 == 0) line += ' ';
    line += kHex[b[j] >> 4];
    line += kHex[b[j] & 15];
    line += ' ';
  }
  line += " |";
  for (int j = 0; j < 16; j++) {
    // Bit 7 is shown as a trailing '~', so 0xC1 prints as "A~" and the text column can be wider
    // than 16.
    uint8_t c = b[j] & 0x7F;
    if (c >= 0x20 && c <= 0x7E) {
      line += static_cast<char>(c);
      if (b[j] & 0x80) line += '~';
    } else {
      line += c == 0 ? '-' : '.';
    }
  }
  line += '|';
  return line;
}

}  // namespace

void Coco1Ram::DumpRam() {
  // Held to the end, so the lines of two dumps cannot mix.
  std::lock_guard<std::mutex> lock(Coco1Ram_Coco1Ram_Mutex);
  uint32_t s = MintSerial();
  Logf("DumpRam_%d (((((", s);
  for (uint32_t r = 0; r < COCO1_RAM_SIZE; r += 16) {
    uint8_t row[16];
    if (LoadRow(&trackRam[r], row)) Logf("%s", DumpRamLine(r, row));
  }
  Logf("DumpRam_%d )))))", s);
}
