// The listing pattern matcher on the many-star patterns a guest may send:
// the linear matcher against the backtracking one it replaced.
#include <benchmark/benchmark.h>

#include <string>

#include "gloamer/dir_item.h"
#include "gloamer/test_backtracking_match.h"

namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

// "*a" stars times, then "*b" (2 * stars + 2 bytes), against a name of only
// "a"s, which never matches and so makes a backtracking matcher try every split.
template <bool (*Match)(std::string_view, std::string_view)>
void BM_ManyStars(benchmark::State& state) {
  const std::string pattern = repeat("*a", static_cast<int>(state.range(0))) + "*b";
  const std::string name(static_cast<size_t>(state.range(1)), 'a');
  for (auto _ : state) benchmark::DoNotOptimize(Match(pattern, name));
  state.SetLabel(std::to_string(pattern.size()) + "-byte pattern, " + std::to_string(name.size()) + "-byte name");
}

// The worst case through the binary: 30 bytes against 60 letters, and the shorter ones as well.
BENCHMARK(BM_ManyStars<gloamer::patternMatches>)->Args({8, 40})->Args({10, 40})->Args({14, 60});
// Each added star multiplies the cost; the 30-byte pattern against 60 letters would not finish.
BENCHMARK(BM_ManyStars<gloamer::testing::backtracking::patternMatches>)
    ->Args({8, 40})
    ->Args({10, 40})
    ->Args({14, 30})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
