// Decoding speed of the 6809 instruction decoder, text included: the trace
// path decodes every fetched instruction.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <vector>

#include "lib/decode.h"

namespace {

// A mix of the common forms: inherent, immediate, direct, extended, indexed
// with and without offsets, branches, stack and register operands.
const std::vector<std::vector<uint8_t>> kProgram = {
    {0x86, 0x41},       {0xCC, 0x12, 0x34},       {0x96, 0x80},       {0xB7, 0xFF, 0x90},
    {0x3A},             {0x10, 0x20, 0x00, 0x10}, {0x20, 0xFE},       {0x16, 0xFF, 0xFD},
    {0x1F, 0x12},       {0x34, 0x16},             {0x35, 0xFF},       {0xA6, 0x1F},
    {0xA6, 0x84},       {0xA6, 0x94},             {0x30, 0x8D, 0x01, 0x00}, {0xAD, 0x9F, 0xFF, 0xFE},
    {0x10, 0x8E, 0x33, 0x33}, {0x10, 0xAE, 0xA9, 0xFC, 0x18}, {0x26, 0xF2}, {0x39},
    {0x5F},             {0xE7, 0x80},             {0x10, 0x27, 0xFD, 0x90}, {0x3F},
};

std::vector<uint8_t> Stream() {
  std::vector<uint8_t> mem;
  for (const auto& ins : kProgram) mem.insert(mem.end(), ins.begin(), ins.end());
  mem.resize(mem.size() + 8, 0x12);  // room for the last 8-byte window
  return mem;
}

// Walks the program as a trace would, one 8-byte window per instruction.
void BM_DecodeProgram(benchmark::State& state) {
  const std::vector<uint8_t> mem = Stream();
  const size_t end = mem.size() - 8;
  size_t pc = 0;
  for (auto _ : state) {
    lib::Decoded d = lib::Decode(std::span<const uint8_t>(mem).subspan(pc, 8));
    benchmark::DoNotOptimize(d);
    pc += d.ok ? static_cast<size_t>(d.numBytes) : 1;
    if (pc >= end) pc = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeProgram);

// Arbitrary bytes: every opcode and postbyte, the invalid ones included.
void BM_DecodeEveryByte(benchmark::State& state) {
  std::vector<uint8_t> mem(65536 + 8);
  uint32_t x = 12345;
  for (auto& b : mem) {
    x = x * 1103515245u + 12345u;
    b = static_cast<uint8_t>(x >> 24);
  }
  size_t pc = 0;
  for (auto _ : state) {
    lib::Decoded d = lib::Decode(std::span<const uint8_t>(mem).subspan(pc, 8));
    benchmark::DoNotOptimize(d);
    pc = (pc + 1) & 0xFFFF;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecodeEveryByte);

}  // namespace

BENCHMARK_MAIN();
