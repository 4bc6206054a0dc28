/*
 * Keeps the global mirror in step with the machine: it swaps a flat mirror for a CoCo 3 one when
 * the MMU comes into use, and fills the mirror with state and RAM read from the board.
 * SyncInitialRamFromPico refreshes the video state first, because that may install another mirror
 * and sets the flags and SamBits that decide which RAM to fetch. A new mirror goes live through
 * Replace, and functions reload the_ram after steps that could have changed it.
 */
#include "mirror/mirror_sync.h"

#include <chrono>
#include <thread>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "core/strings.h"
#include "link/label_cache.h"
#include "base/logging.h"
#include "base/options.h"
#include "link/roderov.h"

namespace {

constexpr uint8_t kTask0Seed[8] = {0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x3F};
constexpr uint8_t kTask1Seed[8] = {0x38, 0x30, 0x31, 0x32, 0x33, 0x3D, 0x35, 0x3F};
// Six bytes of flags, PIA and SAM state, then the 48 registers $FF90-$FFBF.
constexpr size_t kVideoStateBytes = 54;

// Publishes next only if the mirror is still current, so the upgrade and the
// refresh, on different tasks, never replace a mirror the other just installed.
bool Replace(std::shared_ptr<Rammer> current, std::shared_ptr<Rammer> next) {
  return the_ram.compare_exchange_strong(current, std::move(next));
}

}  // namespace

void CheckUpgradeToCoco3Ram(uint16_t a, uint8_t data) {
  auto old = the_ram.load();
  if (!old || dynamic_cast<Coco3Ram*>(old.get())) return;
  // The trigger is a write to $FF90 with the MMU bit set, or any write to an MMU register.
  if (!((a == 0xFF90 && (data & 0x40)) || (a >= 0xFFA0 && a <= 0xFFAF))) return;
  Logf("Detected CoCo 3 MMU active (write to $%04X = $%02X): switching RAM to Coco3Ram (128K)", a, data);
  auto next = std::make_shared<Coco3Ram>();
  next->SetGimeRomMode(LEVEL == 0 && !(BOOTMODE & 0x400));
  TrackRam from = old->GetTrackRam(), to = next->GetTrackRam();
  if (from.size() >= 0x10000) {
    for (uint32_t i = 0; i < 0x10000; ++i) {
      uint8_t b = LoadByte(from[i]);
      StoreByte(to[i], b);
      // In 128K, blocks 0x38-0x3F fold to 0x10000-0x1FFFF, so this copy is what the guest sees
      // under the default map.
      StoreByte(to[0x10000 + i], b);
    }
  }
  const uint32_t io = next->IoPhys();
  for (uint32_t i = 0; i < 8; ++i) {
    // A non-zero register carried over from the old I/O page is kept, and only zeros take the
    // seed.
    if (LoadByte(to[io + 0xA0 + i]) == 0) StoreByte(to[io + 0xA0 + i], kTask0Seed[i]);
    if (LoadByte(to[io + 0xA8 + i]) == 0) StoreByte(to[io + 0xA8 + i], kTask1Seed[i]);
  }
  next->NoteWrite();
  // If another task replaced the mirror meanwhile, its mirror stays and this one is discarded.
  Replace(old, next);
}

void HandleIOPoke(uint16_t addr, uint8_t data) {}

bool refreshVideoStateFromPico(ToPico& toPico, bool verbose) {
  auto [resp, err] = RodeRovCall(toPico, kVerbGetVideoState, {}, kVideoStateTimeout);
  // The size check covers the highest index used below, d[6 + 47].
  if (err || resp.Status != 0 || resp.Data.size() < kVideoStateBytes) return false;
  const core::Bytes& d = resp.Data;
  const uint8_t flags = d[0];
  // The low byte comes first: 0x34 then 0x12 gives 0x1234.
  SamBits = static_cast<uint32_t>(d[3] | d[4] << 8);
  const bool coco3Video = (flags & 9) != 0;
  auto ram = the_ram.load();
  if (coco3Video && !dynamic_cast<Coco3Ram*>(ram.get())) {
    auto next = std::make_shared<Coco3Ram>();
    if (Replace(ram, next)) ram = next;
    else ram = the_ram.load();
  }
  if (auto* c3 = dynamic_cast<Coco3Ram*>(ram.get())) {
    c3->SetGimeRomMode(flags & 1);
    // This can change the active size, so the span and I/O address are taken only afterwards. ROM
    // mode overrides the board's 256K flag.
    c3->SetMmu256K((flags & 0x10) && !(flags & 1));
    c3->SetPia1Crb(d[2]);
    TrackRam t = c3->GetTrackRam();
    const uint32_t io = c3->IoPhys();
    StoreByte(t[io + 0x22], d[1]);
    StoreByte(t[io + 0x23], d[2]);
    // Without CoCo 3 video the reply's register bytes are not used, and the mirror keeps its own.
    if (coco3Video) {
      for (uint32_t i = 0; i < 48; ++i) StoreByte(t[io + 0x90 + i], d[6 + i]);  // GIME, MMU and palette
    }
    c3->NoteWrite();
    if (verbose) {
      Logf("SyncInitialRamFromPico: video-state flags=$%02x SAM=$%04x P1B=$%02x INIT0=$%02x VMODE=$%02x VRES=$%02x "
           "VOFF=$%02x%02x",
           flags, SamBits.load(), d[1], LoadByte(t[io + 0x90]), LoadByte(t[io + 0x98]), LoadByte(t[io + 0x99]),
           LoadByte(t[io + 0x9D]), LoadByte(t[io + 0x9E]));
    }
  } else if (auto* c1 = dynamic_cast<Coco1Ram*>(ram.get())) {
    c1->SetPia1Crb(d[2]);
    TrackRam t = c1->GetTrackRam();
    StoreByte(t[0xFF22], d[1]);
    StoreByte(t[0xFF23], d[2]);
    c1->NoteWrite();
    if (verbose) Logf("SyncInitialRamFromPico: video-state flags=$%02x SAM=$%04x P1B=$%02x", flags, SamBits.load(), d[1]);
  }
  return true;
}

// Returns the bytes received, which is a partial count if a request fails or comes back empty. A
// total of 0x1FF00 takes 127 requests of 1024 bytes and a last one of 768.
int64_t syncRamChunks(ToPico& toPico, uint32_t start, uint32_t total) {
  int64_t count = 0;
  for (uint32_t o = 0; o < total; o += 1024) {
    uint32_t n = std::min<uint32_t>(1024, total - o);
    auto got = fetchRamRange(toPico, static_cast<int32_t>(start + o), static_cast<int32_t>(n));
    if (!got.ok() || got.value().empty()) break;
    // Reloaded for each chunk, so a mirror swapped in midway receives the rest.
    if (auto ram = the_ram.load()) {
      if (CopyToTrackRam(ram->GetTrackRam(), uint64_t{start} + o, got.value())) ram->NoteWrite();
    }
    count += static_cast<int64_t>(got.value().size());
  }
  return count;
}

void SyncInitialRamFromPico(std::shared_ptr<ToPico> toPico) {
  if (!the_ram.load() || !toPico || core::StartsWith(WIRE, "exec:")) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  // The mirror may have gone during the wait.
  if (!the_ram.load()) return;
  SyncBoardLabelFromPico(toPico, kGetLabelSessionTimeout);
  refreshVideoStateFromPico(*toPico, true);
  auto ram = the_ram.load();
  if (!ram) return;
  if (auto* c3 = dynamic_cast<Coco3Ram*>(ram.get()); c3 && c3->IsCoco3BasicMode()) {
    // 0x1FF00 is where the 128K I/O page starts, and stopping there leaves the registers just
    // refreshed untouched.
    int64_t n = syncRamChunks(*toPico, 0, 0x1FF00);
    Logf("SyncInitialRamFromPico: synced %d bytes of CoCo 3 128K physical RAM", n);
    return;
  }
  const uint64_t size = ram->GetTrackRam().size();
  const uint32_t base = ram->Physical(0);
  // Keeps size - base below from wrapping around.
  if (base >= size) return;
  // 0xFE00 bytes end short of the I/O page at $FF00. Otherwise 32K is fetched from wherever
  // logical $0000 is mapped.
  uint64_t amount = (SamBits.load() & 0x8000) && size >= 0xFE00 && base == 0 ? 0xFE00 : 0x8000;
  // A base of 0x3E000 in 256K leaves only 0x2000 bytes to fetch.
  amount = std::min<uint64_t>(amount, size - base);
  int64_t n = syncRamChunks(*toPico, base, static_cast<uint32_t>(amount));
  Logf("SyncInitialRamFromPico: synced %d bytes from live Pico RAM", n);
}
