/*
 * Turns the guest's 16-bit addresses into offsets in the mirror's byte array, applies guest writes
 * there, and renders the state as text. Translation rereads the GIME bytes from the array's I/O
 * page, so a register stored by Poke1 governs the accesses that follow. activeMask chooses 128K or
 * 256K and thereby where that I/O page lies, so options and size flags belong before any register
 * store. NewStartupCoco3Ram follows that order when it presets both task maps.
 */
#include "mirror/coco3_ram.h"

#include "core/exit.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"

namespace {

constexpr uint32_t kBootMode256K = 0x400;
constexpr uint32_t INIT0 = 0x90;
constexpr uint32_t INIT1 = 0x91;
constexpr uint32_t VMODE = 0x98;
constexpr uint8_t kInit0MmuOn = 0x40;
constexpr uint8_t kInit0ConstantPage = 0x08;
constexpr uint32_t kTopBlock = 0x3F;
// The offset of $FFA0 in its 8K block: 0xFFA0 & 0x1FFF.
constexpr uint32_t kMmuRegsInTopBlock = 0x1FA0;

}  // namespace

// Any one condition is enough for 256K. A change of the result moves the I/O page between 0x1FF00
// and 0x3FF00 without carrying the register bytes along.
uint32_t Coco3Ram::activeMask() const {
  if (mmu256K.load(std::memory_order_relaxed) || (BOOTMODE & kBootMode256K) || LEVEL >= 2) return COCO3_RAM_MASK;
  return 0x1FFFF;
}

bool Coco3Ram::isCoco3BasicMode() const {
  return !mmu256K.load(std::memory_order_relaxed) && !(BOOTMODE & kBootMode256K) && LEVEL == 0;
}

uint32_t Coco3Ram::PhysicalAddrWithMmu(uint32_t a) {
  AssertLT<uint32_t>(a, 0x10000);
  auto mapped = [&] {
    uint32_t task = gime(INIT1) & 1;
    // For task 1 and a = 0x2345 the register is at 0x1FA0 + 8 + 1 = 0x1FA9. Block 0x30 there gives
    // 0x60345, which folds to 0x20345 in 256K and 0x00345 in 128K.
    uint32_t block = LoadByte(trackRam[physicalAddrAtBlock(kTopBlock, kMmuRegsInTopBlock + 8 * task + (a >> 13))]);
    return physicalAddrAtBlock(block, a);
  };
  uint8_t init0 = gime(INIT0);
  if (BOOTMODE & kBootMode256K) {
    // $FFF0-$FFFF is left out here, so in this boot mode the vectors follow the MMU.
    if (a >= 0xFF00 && a <= 0xFFEF) return physicalAddrAtBlock(kTopBlock, a);
    if (!(init0 & kInit0MmuOn)) return a;
    return mapped();
  }
  if (a >= 0xFF00) return physicalAddrAtBlock(kTopBlock, a);
  if (a >= 0xFE00) {
    bool pageMapped = !mmu256K.load(std::memory_order_relaxed) && LEVEL == 0 &&
                      (gimeRomMode.load(std::memory_order_relaxed) || COCO3) && !(init0 & kInit0ConstantPage);
    if (!pageMapped) return physicalAddrAtBlock(kTopBlock, a);
  }
  if (init0 & kInit0MmuOn) return mapped();
  // With the MMU off, 0x1234 falls in block 0x38: 0x71234, folded to 0x31234 in 256K or 0x11234 in
  // 128K.
  return physicalAddrAtBlock(0x38 + (a >> 13), a);
}

uint8_t Coco3Ram::Peek1WithMapping(uint32_t address, const Mapping& m) {
  uint32_t a = address & 0xFFFF;
  // Unlike the live translation, this ignores INIT0 and the boot mode: $FE00 up comes from the top
  // block whatever m[7] holds.
  uint32_t block = a >= 0xFE00 ? kTopBlock : m[a >> 13];
  return at(physicalAddrAtBlock(block, a));
}

Mapping Coco3Ram::HalfNumberToMapping(uint8_t task) {
  Mapping m;
  uint32_t base = IoPhys() + 0xA0 + 8 * uint32_t{task};
  for (uint32_t i = 0; i < 8; i++) m[i] = at(base + i);
  return m;
}

void Coco3Ram::Poke1(uint32_t address, uint8_t data) {
  uint32_t a = address & 0xFFFF;
  uint32_t reg = 0;
  switch (RouteGuestWrite(a, data, pia1, &reg)) {
    case GuestWrite::Drop:
      return;
    case GuestWrite::IoRegister:
      StoreByte(trackRam[IoPhys() + reg], data);
      NoteWrite();
      return;
    case GuestWrite::Pass:
      break;
  }
  if (a >= 0xFFB0 && a <= 0xFFBF) data &= 0x3F;  // palette entries have 6 bits
  if (a == 0xFF94) data &= 0x0F;
  uint32_t p = PhysicalAddrWithMmu(a);
  StoreByte(trackRam[p & activeMask()], data);
  // Readers that treat the machine as a CoCo 2 find the text screen at $0400.
  if (isCoco3BasicMode() && (gimeRomMode.load(std::memory_order_relaxed) || COCO3) && a >= 0x0400 &&
      a <= 0x05FF && (p >> 13) == 8 && !(gime(VMODE) & 0x80)) {
    // Block 0x38 folds to 8 in 128K, so the test on p also holds with the MMU off.
    StoreByte(trackRam[a], data);
  }
  NoteWrite();
}

std::string Coco3Ram::Who() {
  if (!(gime(INIT1) & 1)) return "";
  // Process data is read through task 0's map, the module and its name through task 1's.
  uint32_t d = Peek2WithHalf(L2_D_Proc, 0);
  if (d == 0) return "";
  uint8_t id = Peek1WithHalf(d + L2_P_ID, 0);
  uint32_t module = Peek2WithHalf(d + L2_P_PModul, 0);
  uint32_t name = module + Peek2WithHalf(module + L2_M_Name, 1);
  std::string text = Format("%x:", id);
  // The limit counts the id prefix too, and stops a name that has no end bit.
  for (uint32_t i = 0; text.size() < 12; i++) {
    uint8_t b = Peek1WithHalf(name + i, 1);
    uint8_t c = b & 0x7F;
    text += (c >= 0x21 && c <= 0x7E) ? static_cast<char>(c) : '?';
    if (b & 0x80) break;  // the end of an OS-9 name
  }
  return text;
}

std::string Coco3Ram::CurrentMapString() {
  if (!(gime(INIT0) & kInit0MmuOn)) return "No";
  uint32_t t = gime(INIT1) & 1;
  std::string s = Format("T%x[", t);
  for (uint32_t i = 0; i < 8; i++) s += Format("%x ", Peek1(0xFFA0 + 8 * t + i));
  return s + "]";
}

void Coco3Ram::DumpTo(int fd) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\n\n((( Coco3Ram__Dump\n";
  for (uint32_t r = 0; r < COCO3_RAM_SIZE; r += 16) {
    uint8_t row[16];
    if (!LoadRow(&trackRam[r], row)) continue;
    out += Format("%06x:", r);
    for (uint8_t b : row) {
      out += ' ';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
    out += '\n';
    // Flushing at 64K keeps the string small however many rows are non-zero.
    if (out.size() >= 1 << 16) {
      core::WriteAll(fd, out.data(), out.size());
      out.clear();
    }
  }
  out += "))) Coco3Ram__Dump\n\n";
  core::WriteAll(fd, out.data(), out.size());
}

std::shared_ptr<Coco3Ram> NewStartupCoco3Ram() {
  static constexpr uint8_t kTask0[8] = {0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
  static constexpr uint8_t kTask1[8] = {0x38, 0x30, 0x31, 0x32, 0x33, 0x3D, 0x35, 0x3F};
  auto ram = std::make_shared<Coco3Ram>();
  ram->SetGimeRomMode(!(BOOTMODE & kBootMode256K));
  TrackRam bytes = ram->GetTrackRam();
  uint32_t io = ram->IoPhys();
  // INIT0 stays zero, so these maps take effect only once the guest turns the MMU on.
  for (uint32_t i = 0; i < 8; i++) {
    StoreByte(bytes[io + 0xA0 + i], kTask0[i]);
    StoreByte(bytes[io + 0xA8 + i], kTask1[i]);
  }
  ram->NoteWrite();
  return ram;
}
