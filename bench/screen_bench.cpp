// One frame of each common screen, built into a buffer kept across frames;
// "allocs" counts heap allocations per frame after the first.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "screen/gime.h"
#include "screen/vdg.h"

namespace {
// Counts every call of the replaced operator new in the process, whichever thread makes it;
// relaxed order is enough for a plain tally.
std::atomic<uint64_t> allocations{0};
}  // namespace

// GCC takes the replaced pair for a mismatch of malloc and delete.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhaustion here, so an empty request asks for
  // one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// The fixed seed gives the same bytes on each run, so results can be compared. The range from to
// from + n must lie inside the RAM.
void Fill(Rammer& ram, uint32_t from, uint32_t n) {
  std::mt19937 rng(3);
  TrackRam t = ram.GetTrackRam();
  for (uint32_t i = from; i < from + n; ++i) StoreByte(t[i], static_cast<uint8_t>(rng()));
}

template <class Build>
void Frames(benchmark::State& state, Build build) {
  core::Bytes out;
  build(out);  // the first frame sizes the buffer
  // Read after the first build, so the allocations that size the buffer stay out of the count.
  const uint64_t before = allocations.load();
  for (auto _ : state) {
    out.clear();
    build(out);
    benchmark::DoNotOptimize(out.data());
  }
  // kAvgIterations divides by the iteration count: 2000 allocations in 1000 frames show as 2.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations.load() - before), benchmark::Counter::kAvgIterations);
}

void BM_VdgTextFrame(benchmark::State& state) {
  auto ram = std::make_shared<Coco1Ram>();
  Fill(*ram, 0x0400, 512);
  Frames(state, [&](core::Bytes& out) { GetCoco2TextScreen(ram.get(), 0x0400, 0, out); });
}

void BM_Pmode4Frame(benchmark::State& state) {
  auto ram = std::make_shared<Coco1Ram>();
  // 256 x 192 pixels at one bit each: 32 * 192 = 6144 bytes.
  Fill(*ram, 0x0E00, 6144);
  Frames(state, [&](core::Bytes& out) { GetCoco2GraphicsScreen(ram.get(), 0x0E00, 7, 0x08, out); });
}

void BM_Hscreen320x192x16Frame(benchmark::State& state) {
  auto ram = std::make_shared<Coco3Ram>();
  const uint32_t io = ram->IoPhys();
  TrackRam t = ram->GetTrackRam();
  StoreByte(t[io + 0x90], 0x4C);
  StoreByte(t[io + 0x98], 0x80);
  StoreByte(t[io + 0x99], 0x1E);
  // The register counts in steps of 0x800: 0x18 * 0x800 = 0xC000, the address filled below.
  StoreByte(t[io + 0x9D], 0x18);  // $0C000
  for (uint32_t i = 0; i < 16; ++i) StoreByte(t[io + 0xB0 + i], static_cast<uint8_t>(i * 4));
  // 320 pixels at 4 bits take 160 bytes a row, for 192 rows.
  Fill(*ram, 0x0C000, 160 * 192);
  Frames(state, [&](core::Bytes& out) { GetHscreenScreen(ram.get(), out); });
}

BENCHMARK(BM_VdgTextFrame);
BENCHMARK(BM_Pmode4Frame);
BENCHMARK(BM_Hscreen320x192x16Frame);

}  // namespace

BENCHMARK_MAIN();
