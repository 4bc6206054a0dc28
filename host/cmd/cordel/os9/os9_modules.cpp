/*
 * Reads OS-9 names and module headers out of a byte view and turns them into module ids.
 * Everything rests on byte reads that give 0 outside the view, so a damaged size or name offset
 * yields odd text and not a read past the end. The scan finds headers by sync bytes and parity and
 * records where each module lies; the search then matches an address against that list. The string
 * readers take a byte source, so the same stopping rules serve any way of fetching bytes.
 */
#include "os9/os9_modules.h"

#include "base/options.h"

uint8_t byt(RamView ram, uint64_t index) { return index < ram.size() ? LoadByte(ram[index]) : 0; }

uint32_t wrd(RamView ram, uint64_t index) { return uint32_t{byt(ram, index)} << 8 | byt(ram, index + 1); }

std::string Os9StringVia(uint64_t addr, const std::function<uint8_t(uint64_t)>& byteAt) {
  std::string s;
  for (uint64_t i = 0; i < OS9_NAME_CAP; ++i) {
    uint8_t b = byteAt(addr + i);
    char c = static_cast<char>(b & 0x7F);
    // A blank or control character stops the name and is dropped, while a printable character with
    // bit 7 set is kept, without the bit, as the last one.
    if (c < '!' || c > '~') break;
    s += c;
    if (b & 0x80) break;
  }
  return s;
}

std::string Os9String(uint64_t addr, RamView ram) {
  return Os9StringVia(addr, [ram](uint64_t a) { return byt(ram, a); });
}

std::string FormatOs9String(uint64_t addr, const std::function<uint8_t(uint64_t)>& byteAt) {
  std::string s;
  for (uint64_t i = 0; i <= OS9_STRING_SPAN; ++i) {
    uint8_t b = byteAt(addr + i);
    // Tested before bit 7 is removed: 0x8D is not taken as CR, but prints as '?' and ends the
    // string below.
    if (b == 0x00 || b == 0x0A || b == 0x0D) return s;
    char c = static_cast<char>(b & 0x7F);
    s += (c >= 0x20 && c <= 0x7E) ? c : '?';
    if (b & 0x80) return s;
  }
  return s + "???";
}

std::string FormatOs9StringFromSlice(uint64_t addr, RamView ram) {
  return FormatOs9String(addr, [ram](uint64_t a) { return byt(ram, a); });
}

std::string ModuleIdText(std::string name, uint32_t size, uint8_t crc0, uint8_t crc1, uint8_t crc2) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // Made for every traced fetch inside a module: built by hand, not formatted.
  auto hex = [&name](uint32_t v, int width) {
    static constexpr char kDigits[] = "0123456789abcdef";
    int digits = width;
    while (digits < 8 && (v >> (4 * digits)) != 0) ++digits;
    for (int i = digits - 1; i >= 0; --i) name += kDigits[(v >> (4 * i)) & 0xF];
  };
  name += '.';
  hex(size, 4);
  hex(crc0, 2);
  hex(crc1, 2);
  hex(crc2, 2);
  return name;
}

std::string ModuleId(uint64_t begin, RamView ram) {
  uint64_t size = wrd(ram, begin + 2);
  // A size below 3 makes the CRC index wrap far beyond the view: reads give 0.
  uint64_t end = begin + size;
  return ModuleIdText(Os9String(begin + wrd(ram, begin + 4), ram), static_cast<uint32_t>(size), byt(ram, end - 3),
                      byt(ram, end - 2), byt(ram, end - 1));
}

std::vector<ScannedModuleInfo> ScanRamForMemoryModules(RamView ram) {
  std::vector<ScannedModuleInfo> found;
  uint64_t limit = std::min<uint64_t>(OS9_SCAN_END, ram.size());
  for (uint64_t i = 0; i < limit; ++i) {
    if (LoadByte(ram[i]) != 0x87 || byt(ram, i + 1) != 0xCD) continue;
    uint8_t parity = 0;
    // The first nine header bytes of a valid module XOR to 0xFF.
    for (uint64_t k = 0; k < 9; ++k) parity ^= byt(ram, i + k);
    if (parity != 0xFF) continue;
    uint32_t size = wrd(ram, i + 2);
    std::string name = FormatOs9StringFromSlice(i + wrd(ram, i + 4), ram);
    uint64_t end = i + size;
    std::string id = ModuleIdText(name, size, byt(ram, end - 3), byt(ram, end - 2), byt(ram, end - 1));
    found.push_back({std::move(name), static_cast<uint32_t>(i), size, std::move(id)});
  }
  return found;
}

ModuleOffset SearchScannedModuleInfo(const std::vector<ScannedModuleInfo>& modules, uint32_t addr, RamView ram) {
  if (NO_MODULES) return {};
  for (const auto& m : modules) {
    // The list supplies only the range; the id is read again from RAM, so it follows the bytes
    // there now. With a list in address order, an address inside a nested module reports the outer
    // one.
    if (m.Addy <= addr && uint64_t{addr} < uint64_t{m.Addy} + m.Size) return {ModuleId(m.Addy, ram), addr - m.Addy};
  }
  return {};
}
