// Mounting a zip pak whose members are all writable: start-up stages one copy
// per listed name, so its cost must grow with the names, not their square.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/exit.h"
#include "core/log.h"
#include "services/pak.h"

namespace {

// A pak of n one-byte members, every one listed under rw, in dir.
std::string makePak(const std::string& dir, int64_t n) {
  std::string path = dir + "/Many.pak";
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) abort();
  std::vector<std::string> names;
  // A manifest line ends the reading at 64 KiB: 1,000 names a line.
  std::string manifest;
  for (int64_t i = 0; i < n; i++) {
    names.push_back("d" + std::to_string(i) + ".dsk");
    manifest += (i % 1000 == 0 ? (i ? "\nrw = " : "rw = ") : ", ") + names.back();
  }
  manifest += "\n";
  // libzip keeps the buffers until the archive is written at zip_close.
  static const char kByte = 'x';
  zip_source_t* m = zip_source_buffer(z, manifest.data(), manifest.size(), 0);
  if (zip_file_add(z, "manifest.txt", m, 0) < 0) abort();
  for (const std::string& name : names) {
    zip_source_t* s = zip_source_buffer(z, &kByte, 1, 0);
    if (zip_file_add(z, name.c_str(), s, 0) < 0) abort();
  }
  if (zip_close(z) != 0) abort();
  return path;
}

void BM_MountPakStagingEveryMember(benchmark::State& state) {
  char tmpl[] = "/tmp/pakbenchXXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string pak = makePak(dir, state.range(0));
  // The copies go into a fresh temporary directory beneath dir each time.
  setenv("TMPDIR", dir.c_str(), 1);
  int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  core::SetLogOutput([devNull](std::string_view s) {
    core::WriteAll(devNull, s.data(), s.size());
    return s.size();
  });
  for (auto _ : state) {
    auto m = MountPak(pak, "");
    if (!m.ok() || m.value()->Manifest.RwFiles.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError(m.ok() ? "the manifest lost names" : m.error().Message().c_str());
      break;
    }
    state.PauseTiming();
    CleanupPak();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  unsetenv("TMPDIR");
  close(devNull);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_MountPakStagingEveryMember)->Arg(1000)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
