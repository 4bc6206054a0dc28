// Module lookups of OS-9 Level 1 and Level 2, as the per-cycle traces make
// them for each instruction fetch.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "base/options.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "os9/os9_level1.h"
#include "os9/os9_level2.h"
#include "os9/testing/modules.h"
#include "os9/personality.h"

namespace {

constexpr int kModules = 32;
constexpr uint32_t kModuleSize = 0x180;
constexpr uint32_t kFirstModule = 0x8000;
constexpr uint32_t kDirectory = 0x0300;

void Put(Rammer& ram, uint32_t at, uint8_t b) { ram.GetTrackRam()[at] = b; }

// A booted system's picture: kModules modules with valid headers from $8000
// on, all listed in the kernel's module directory.
std::shared_ptr<Coco1Ram> BootedMirror(bool withDirectory) {
  auto ram = std::make_shared<Coco1Ram>();
  for (int k = 0; k < kModules; ++k) {
    uint32_t m = kFirstModule + k * kModuleSize;
    uint8_t h[9] = {0x87, 0xCD, kModuleSize >> 8, kModuleSize & 0xFF, 0x00, 0x0D, 0x11, 0x81, 0};
    uint8_t parity = 0;
    for (int i = 0; i < 8; ++i) parity ^= h[i];
    h[8] = ~parity;
    for (int i = 0; i < 9; ++i) Put(*ram, m + i, h[i]);
    std::string name = "Mod" + std::to_string(k);
    for (size_t i = 0; i < name.size(); ++i) Put(*ram, m + 0x0D + i, name[i] | (i + 1 == name.size() ? 0x80 : 0));
    if (withDirectory) {
      Put(*ram, kDirectory + 4 * k, m >> 8);
      Put(*ram, kDirectory + 4 * k + 1, m & 0xFF);
    }
  }
  if (withDirectory) {
    uint32_t end = kDirectory + 4 * kModules;
    Put(*ram, L1_D_ModDir, kDirectory >> 8);
    Put(*ram, L1_D_ModDir + 1, kDirectory & 0xFF);
    Put(*ram, L1_D_ModDirEnd, end >> 8);
    Put(*ram, L1_D_ModDirEnd + 1, end & 0xFF);
  }
  return ram;
}

// Addresses spread over every module, so the walk is half the directory on average.
void Lookups(benchmark::State& state, const std::shared_ptr<Rammer>& ram, Level1Modules& modules) {
  uint32_t a = kFirstModule + 0x20;
  for (auto _ : state) {
    benchmark::DoNotOptimize(Level1MemoryModuleOf(ram, modules, a));
    a += kModuleSize + 7;
    if (a >= kFirstModule + kModules * kModuleSize) a = kFirstModule + 0x20;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Level1LookupThroughDirectory(benchmark::State& state) {
  Level1Modules modules;
  Lookups(state, BootedMirror(true), modules);
}

// No directory yet: the first lookup scans, the rest use the scan result.
void BM_Level1LookupThroughScan(benchmark::State& state) {
  Level1Modules modules;
  Lookups(state, BootedMirror(false), modules);
}

// No module anywhere: lookups while the guest writes nothing, and lookups
// each after a guest write (a full rescan every time).
void BM_Level1LookupNoModulesQuiet(benchmark::State& state) {
  Level1Modules modules;
  Lookups(state, std::make_shared<Coco1Ram>(), modules);
}
void BM_Level1LookupNoModulesAfterEachWrite(benchmark::State& state) {
  Level1Modules modules;
  auto ram = std::make_shared<Coco1Ram>();
  for (auto _ : state) {
    ram->Poke1(0x4000, 0x12);
    benchmark::DoNotOptimize(Level1MemoryModuleOf(ram, modules, 0x4000));
  }
  state.SetItemsProcessed(state.iterations());
}

// A booted Level 2 system: kModules modules of kModuleSize bytes, each at
// logical $4000 of its own map, two to an 8K block from block 8 on, and the
// directory listing them.
std::shared_ptr<Coco3Ram> Level2Mirror() {
  auto ram = std::make_shared<Coco3Ram>();
  TrackRam bytes = ram->GetTrackRam();
  auto putWord = [&](uint32_t at, uint32_t w) {
    StoreByte(bytes[at], static_cast<uint8_t>(w >> 8));
    StoreByte(bytes[at + 1], static_cast<uint8_t>(w));
  };
  constexpr uint32_t kImages = 0x0800;
  for (int k = 0; k < kModules; ++k) {
    const uint32_t block = 8 + k / 2, phys = block << 13 | (k % 2) * kModuleSize;
    auto module = os9test::MakeModule(kModuleSize, "Mod" + std::to_string(k), 1, 2, k);
    for (size_t i = 0; i < module.size(); ++i) StoreByte(bytes[phys + i], module[i]);
    const uint32_t image = kImages + 16 * k;
    for (uint32_t b = 0; b < 8; ++b) putWord(image + 2 * b, b == 2 ? block : b);
    putWord(kDirectory + 8 * k, image);
    putWord(kDirectory + 8 * k + 4, 0x4000 + (k % 2) * kModuleSize);
  }
  putWord(L2_D_ModDir, kDirectory);
  putWord(L2_D_ModDirEnd, kDirectory + 8 * kModules);
  return ram;
}

// Past the boot pictures; addresses spread over every module.
void BM_Level2LookupThroughDirectory(benchmark::State& state) {
  LEVEL = 2;
  auto ram = Level2Mirror();
  Level2Modules modules;
  modules.l2state = l2state_ModDir;
  int k = 0;
  for (auto _ : state) {
    const uint32_t phys = (8 + k / 2) << 13 | ((k % 2) * kModuleSize + 0x20);
    benchmark::DoNotOptimize(Level2MemoryModuleOf(*ram, modules, phys));
    k = (k + 7) % kModules;
  }
  state.SetItemsProcessed(state.iterations());
  ResetOptionsToDefaults();
}

// An address in no module: the walk goes through the whole directory.
void BM_Level2LookupMissesTheDirectory(benchmark::State& state) {
  LEVEL = 2;
  auto ram = Level2Mirror();
  Level2Modules modules;
  modules.l2state = l2state_ModDir;
  for (auto _ : state) benchmark::DoNotOptimize(Level2MemoryModuleOf(*ram, modules, 0x3A000));
  state.SetItemsProcessed(state.iterations());
  ResetOptionsToDefaults();
}

}  // namespace

BENCHMARK(BM_Level1LookupThroughDirectory);
BENCHMARK(BM_Level1LookupThroughScan);
BENCHMARK(BM_Level1LookupNoModulesQuiet);
BENCHMARK(BM_Level1LookupNoModulesAfterEachWrite);
BENCHMARK(BM_Level2LookupThroughDirectory);
BENCHMARK(BM_Level2LookupMissesTheDirectory);

BENCHMARK_MAIN();
