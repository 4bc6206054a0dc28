#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "services/basic.h"

namespace {

std::string Fixture(const char* name) {
  std::ifstream f(std::filesystem::path(__FILE__).parent_path() / "../tests/fixtures/basic" / name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void BM_ParseAsciiBasic(benchmark::State& state) {
  const std::string text = Fixture("demo.bas");
  for (auto _ : state) {
    auto lines = ParseAsciiBasic(text);
    benchmark::DoNotOptimize(lines);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseAsciiBasic);

void BM_DetokenizeProgram(benchmark::State& state) {
  const std::string tok = Fixture("demo.tok");
  auto lines = ParseTokenizedBasic(std::span(reinterpret_cast<const uint8_t*>(tok.data()), tok.size()));
  if (!lines.ok()) state.SkipWithError("demo.tok does not parse");
  for (auto _ : state) {
    for (const auto& l : *lines) benchmark::DoNotOptimize(DetokenizeLine(l.Tokens));
  }
  state.SetBytesProcessed(int64_t(state.iterations() * tok.size()));
}
BENCHMARK(BM_DetokenizeProgram);

}  // namespace

BENCHMARK_MAIN();
