// Loading a large assembler listing.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/log.h"
#include "trace/listings.h"

namespace {

// A listing of n lines shaped like the assembler's: mostly code lines, with
// comments, label-only lines and section directives among them.
std::string writeListing(int n) {
  char path[] = "/tmp/listings_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  std::ofstream out(path);
  unsigned addr = 0x2000;
  char line[160];
  for (int i = 1; i <= n; i++) {
    if (i % 10 == 0) {
      std::snprintf(line, sizeof line, "                      (        bench.asm):%05d         * comment %d\n", i, i);
    } else if (i % 10 == 5) {
      std::snprintf(line, sizeof line, "%04X                  (        bench.asm):%05d         label%d\n", addr, i, i);
    } else if (i % 1000 == 1) {
      std::snprintf(line, sizeof line, "                      (        bench.asm):%05d                 section code\n", i);
    } else {
      std::snprintf(line, sizeof line, "%04X 8E0400           (        bench.asm):%05d                 ldx     #$0400\n",
                    addr, i);
      addr = (addr + 3) & 0xFFFF;
    }
    out << line;
  }
  return path;
}

void BM_LoadFile10000(benchmark::State& state) {
  core::SetLogOutput([](std::string_view s) { return s.size(); });
  std::string path = writeListing(10000);
  size_t entries = 0;
  for (auto _ : state) {
    auto m = LoadFile(path);
    entries = m->Src.size();
    benchmark::DoNotOptimize(m);
  }
  state.counters["entries"] = static_cast<double>(entries);
  std::remove(path.c_str());
}
BENCHMARK(BM_LoadFile10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
