// One guest write into each mirror model, and the byte reads the screen
// decoders make.
#include <benchmark/benchmark.h>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "base/options.h"

namespace {

// Addresses cycle through plain RAM with an occasional I/O-page write, as a
// trace's write notices do.
void Poke1(benchmark::State& state, std::shared_ptr<Rammer> ram) {
  uint32_t a = 0;
  for (auto _ : state) {
    ram->Poke1(a, static_cast<uint8_t>(a));
    a = (a + 0x101) & 0xFFFF;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Coco1Poke1(benchmark::State& state) { Poke1(state, std::make_shared<Coco1Ram>()); }
void BM_Coco3Poke1MmuOn(benchmark::State& state) {
  COCO3 = true;
  auto ram = NewStartupCoco3Ram();
  ram->Poke1(0xFF90, 0x40);
  Poke1(state, ram);
}
void BM_Coco3Poke1BasicText(benchmark::State& state) {
  COCO3 = true;
  auto ram = NewStartupCoco3Ram();
  uint32_t a = 0x400;
  for (auto _ : state) {
    ram->Poke1(a, static_cast<uint8_t>(a));
    a = a == 0x5FF ? 0x400 : a + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_Coco3Peek1(benchmark::State& state) {
  COCO3 = true;
  std::shared_ptr<Rammer> ram = NewStartupCoco3Ram();
  ram->Poke1(0xFF90, 0x40);
  uint32_t a = 0, sum = 0;
  for (auto _ : state) {
    sum += ram->Peek1(a);
    a = (a + 1) & 0xFFFF;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Coco1Poke1);
BENCHMARK(BM_Coco3Poke1MmuOn);
BENCHMARK(BM_Coco3Poke1BasicText);
BENCHMARK(BM_Coco3Peek1);

}  // namespace

BENCHMARK_MAIN();
