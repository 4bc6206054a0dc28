// Framing throughput: typical wire messages and large buffers, both ways.
#include <benchmark/benchmark.h>

#include <random>

#include "cobs/cobs.h"

namespace {

// Random bytes with a zero about every `zeroEvery` bytes (0: none at all).
core::Bytes sample(size_t n, int zeroEvery) {
  std::mt19937 rng(static_cast<unsigned>(n));
  core::Bytes b(n);
  for (auto& x : b) {
    x = static_cast<uint8_t>(1 + rng() % 255);
    if (zeroEvery != 0 && rng() % zeroEvery == 0) x = 0;
  }
  return b;
}

void setChecksums(benchmark::State& state) { cobs::UseChecksums.store(state.range(2) != 0); }

void BM_Encode(benchmark::State& state) {
  setChecksums(state);
  const core::Bytes msg = sample(state.range(0), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    core::Bytes frame = cobs::Encode(msg);
    benchmark::DoNotOptimize(frame.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

void BM_Decode(benchmark::State& state) {
  setChecksums(state);
  const core::Bytes frame = cobs::Encode(sample(state.range(0), static_cast<int>(state.range(1))));
  for (auto _ : state) {
    auto msg = cobs::Decode(frame);
    if (!msg.ok()) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg->data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  state.SetItemsProcessed(state.iterations());
}

// Sizes: a key, a write cycle, a dump line, a 512-byte tunnel message, a core
// dump chunk, a 64 KiB file read reply, 4 MiB. Zeros: none, sparse, dense,
// all (a blank sector).
void args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"n", "zero_every", "checksums"});
  for (int64_t n : {1, 4, 20, 260, 513, 65536, 4 << 20}) {
    for (int64_t z : {0, 64, 4, 1}) b->Args({n, z, 1});
  }
  b->Args({65536, 64, 0});
  b->Args({4 << 20, 64, 0});
}

BENCHMARK(BM_Encode)->Apply(args);
BENCHMARK(BM_Decode)->Apply(args);

}  // namespace

BENCHMARK_MAIN();
