// The bus-cycle paths against the guest's rate of about 2.9 million cycles a
// second: decoding compressed messages, traced read and fetch lines, and
// untraced writes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <vector>

#include "base/logging.h"
#include "core/exit.h"
#include "core/log.h"
#include "mirror/coco1_ram.h"
#include "mirror/ram.h"
#include "os9/personality.h"
#include "trace/cycle_trace.h"
#include "trace/cycles_compressed.h"
#include "trace/listings.h"
#include "trace/testing/cycle_encoder.h"

namespace {

using namespace cycletest;

// Code-like traffic: runs of fetches and operand reads, stack writes, data
// reads near a few working areas.
std::vector<std::vector<Cyc>> Traffic(std::mt19937& rng, size_t messages) {
  std::vector<std::vector<Cyc>> out;
  uint16_t pc = 0x2000, sp = 0x7F00, data = 0x0400;
  for (size_t m = 0; m < messages; ++m) {
    std::vector<Cyc> cs;
    while (cs.size() < 127) {
      cs.push_back({Op::OldRead, true, pc++, 0});
      for (uint32_t k = rng() % 3; k > 0; --k) cs.push_back({Op::OldRead, false, pc++, 0});
      const uint32_t r = rng() % 8;
      if (r == 0) cs.push_back({Op::Write, false, --sp, static_cast<uint8_t>(rng())});
      if (r == 1) cs.push_back({Op::NewRead, false, static_cast<uint16_t>(data + rng() % 64), static_cast<uint8_t>(rng())});
      if (r == 2) pc = static_cast<uint16_t>(0x2000 + rng() % 0x3000);
    }
    cs.resize(127);
    out.push_back(cs);
  }
  return out;
}

void DiscardLog() {
  static const int devnull = open("/dev/null", O_WRONLY);
  core::SetLogOutput([](std::string_view s) {
    core::WriteAll(devnull, s.data(), s.size());
    return s.size();
  });
}

void BM_DecompressCycles(benchmark::State& state) {
  auto ram = std::make_shared<Coco1Ram>();
  std::mt19937 rng(7);
  RefEncoder enc(rng);
  std::vector<core::Bytes> streams;
  for (const auto& cs : Traffic(rng, 512)) streams.push_back(enc.Encode(cs, false));
  size_t cycles = 0;
  for (auto _ : state) {
    ResetDecompressCycles();
    for (const auto& s : streams) {
      auto words = DecompressCycles(s, 127, ram.get());
      cycles += words.size();
      benchmark::DoNotOptimize(words.data());
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(cycles));
}
BENCHMARK(BM_DecompressCycles);

// Lines in batches of 127, as one compressed message gives them.
void BM_TracedReadAndFetchLines(benchmark::State& state) {
  DiscardLog();
  auto ram = std::make_shared<Coco1Ram>();
  the_ram.store(ram);
  LinkSrc = std::make_shared<ModSrc>();
  std::mt19937 rng(9);
  // LDX #$0400 / LDA ,Y+ / STA ,X+ / LEAY 10,PCR repeated.
  const uint8_t code[] = {0x8E, 0x04, 0x00, 0xA6, 0xA0, 0xA7, 0x80, 0x31, 0x8D, 0x00, 0x0A};
  for (uint32_t a = 0x2000; a < 0x6000; ++a) ram->Poke1(a, code[(a - 0x2000) % sizeof code]);
  Plain plain;
  size_t lines = 0;
  uint16_t pc = 0x2000;
  for (auto _ : state) {
    LogBatch batch;
    for (int i = 0; i < 127; ++i) {
      const bool fetch = i % 2 == 0;
      ReadCycleFunction(pc, ram->Peek1(pc), fetch, plain);
      pc = static_cast<uint16_t>(pc >= 0x5FF0 ? 0x2000 : pc + 1);
    }
    lines += 127;
  }
  state.SetItemsProcessed(static_cast<int64_t>(lines));
  the_ram.store(nullptr);
}
BENCHMARK(BM_TracedReadAndFetchLines);

void BM_UntracedWrites(benchmark::State& state) {
  DiscardLog();
  the_ram.store(std::make_shared<Coco1Ram>());
  LinkSrc = std::make_shared<ModSrc>();
  uint16_t a = 0;
  for (auto _ : state) {
    WriteCycleFunction(a, static_cast<uint8_t>(a));
    a = static_cast<uint16_t>((a + 1) & 0x7FFF);
  }
  state.SetItemsProcessed(state.iterations());
  the_ram.store(nullptr);
}
BENCHMARK(BM_UntracedWrites);

}  // namespace

BENCHMARK_MAIN();
