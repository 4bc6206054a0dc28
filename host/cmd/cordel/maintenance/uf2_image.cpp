#include "maintenance/uf2_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/regular_file.h"

namespace {

constexpr size_t kBlock = 512;
constexpr uint32_t kMagicStart0 = 0x0A324655;
constexpr uint32_t kMagicStart1 = 0x9E5D5157;
constexpr uint32_t kMagicEnd = 0x0AB16F30;
constexpr uint32_t kNotMainFlash = 0x1;
constexpr uint32_t kFamilyIdPresent = 0x2000;
constexpr uint32_t kPayloadBytes = 256;

// The RP2350's own families run from absolute (0xE48BFF57) through data,
// ARM-S and RISC-V to ARM-NS (0xE48BFF5B).
constexpr uint32_t kAbsoluteFamily = 0xE48BFF57;
constexpr uint32_t kArmNsFamily = 0xE48BFF5B;

struct Range {
  uint64_t begin, end;
};
constexpr Range kRam[] = {{0x20000000, 0x20082000}, {0x13FFC000, 0x14000000}};  // SRAM, XIP SRAM
constexpr Range kFlash = {0x10000000, 0x12000000};
// The boot loader never completes a RAM transfer of more blocks than SRAM and
// XIP SRAM hold in 256-byte pages.
constexpr uint32_t kMaxRamBlocks =
    static_cast<uint32_t>((kRam[0].end - kRam[0].begin + kRam[1].end - kRam[1].begin) / kPayloadBytes);
static_assert(kMaxRamBlocks == 2144);

// Families the RP2350 never takes that a refusal names by their chip.
struct Chip {
  uint32_t family;
  const char* name;
};
constexpr Chip kForeignChips[] = {
    {0xE48BFF56, "RP2040"}, {0x1C5F21B0, "ESP32"}, {0xBFDD4EEE, "ESP32-S2"},
    {0xC47E5767, "ESP32-S3"}, {0xD42BA06C, "ESP32-C3"},
};
// A refusal names this many families at most.
constexpr size_t kFamiliesNamed = 4;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

bool Rp2350Family(uint32_t family) { return family >= kAbsoluteFamily && family <= kArmNsFamily; }

// Whether the 256 bytes at addr lie in RAM.
bool InRam(uint32_t addr) {
  return std::ranges::any_of(
      kRam, [&](const Range& r) { return addr >= r.begin && addr + uint64_t{kPayloadBytes} <= r.end; });
}

bool InFlash(uint32_t addr) { return addr >= kFlash.begin && addr < kFlash.end && addr % kPayloadBytes == 0; }

// Whether the boot loader takes family for a block pointing into RAM or
// anywhere else. The board's partition table cannot be seen from here, so
// data and ARM-NS are taken outside RAM as such a table may take them; ARM-NS
// is never taken in RAM.
bool Takes(uint32_t family, bool ram) { return Rp2350Family(family) && !(ram && family == kArmNsFamily); }

std::string FamilyText(uint32_t family) {
  for (const Chip& c : kForeignChips) {
    if (c.family == family) return core::Format("0x%08X (%s)", family, c.name);
  }
  return core::Format("0x%08X", family);
}

}  // namespace

core::Error CheckUf2Image(std::span<const uint8_t> image) {
  struct Transfer {
    uint32_t family, count;
    bool ram;
  };
  std::optional<Transfer> transfer;
  // The block numbers the transfer has written: at most one per block read,
  // whatever count the blocks claim.
  std::unordered_set<uint32_t> written;
  bool ownFamily = false;
  std::vector<uint32_t> foreign;  // the first families the RP2350 never takes, each once
  bool moreForeign = false;
  // Sectors without the magic numbers, and a tail shorter than a sector, are
  // passed over as the boot loader passes over them.
  for (size_t at = 0; image.size() - at >= kBlock; at += kBlock) {
    const uint8_t* b = image.data() + at;
    if (Le32(b) != kMagicStart0 || Le32(b + 4) != kMagicStart1 || Le32(b + kBlock - 4) != kMagicEnd) continue;
    const uint32_t flags = Le32(b + 8), addr = Le32(b + 12), size = Le32(b + 16);
    const uint32_t number = Le32(b + 20), count = Le32(b + 24), family = Le32(b + 28);
    if (!(flags & kFamilyIdPresent)) continue;
    if (Rp2350Family(family)) {
      ownFamily = true;
    } else if (std::ranges::find(foreign, family) == foreign.end()) {
      if (foreign.size() < kFamiliesNamed) foreign.push_back(family);
      else moreForeign = true;
    }
    if (flags & kNotMainFlash || size != kPayloadBytes) continue;
    const bool ram = InRam(addr);
    // A family not taken here leaves the transfer as it was; another pair
    // starts a new one, and what the old one gathered is lost.
    if (!Takes(family, ram)) continue;
    if (!transfer || transfer->family != family || transfer->count != count) {
      transfer = Transfer{family, count, ram};
      written.clear();
    }
    // A block pointing elsewhere is not written, though the transfer it
    // started stays started; so is every block of a RAM transfer too long.
    if (!(transfer->ram ? ram : InFlash(addr)) || number >= count) continue;
    if (transfer->ram && count > kMaxRamBlocks) continue;
    written.insert(number);
    if (written.size() == count) return core::Error();
  }
  if (ownFamily || foreign.empty()) return core::Errorf("not a UF2 image");
  std::string named;
  for (uint32_t f : foreign) named += (named.empty() ? "" : ", ") + FamilyText(f);
  if (moreForeign) named += " and others";
  return core::Errorf("not a UF2 image for the RP2350: its blocks are for %s %s",
                      foreign.size() > 1 ? "families" : "family", named);
}

core::Result<core::Bytes> ReadUf2Image(const std::string& path) {
  // Non-blocking, so a FIFO without a writer cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Errorf("open %s: %s", path, core::ErrnoText(errno));
  return ReadUf2Image(fd, path);
}

core::Result<core::Bytes> ReadUf2Image(int fd, const std::string& shown) {
  // A file cut short or grown meanwhile is judged as it was read.
  auto image = core::ReadRegularFile(fd, kMaxUf2ImageBytes, shown);
  if (!image.ok()) {
    if (image.error().Is(core::ErrNotRegularFile())) return core::Errorf("not a regular file");
    if (image.error().Is(core::ErrFileTooLarge())) {
      return core::Errorf("file is larger than %d MiB, the limit of a UF2 image", kMaxUf2ImageBytes >> 20);
    }
    return image.error();
  }
  if (core::Error refused = CheckUf2Image(*image)) return refused;
  return image;
}
