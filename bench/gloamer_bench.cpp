// The adapter's hot paths: a sector exchange through Serve, one local sector,
// and parsing a JSON object of many keys.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/format.h"
#include "core/pipe.h"
#include "gloamer/json_query.h"
#include "gloamer/local_disk.h"
#include "gloamer/server.h"

namespace {

struct StateDir {
  std::string path;
  StateDir() {
    std::string t = (std::filesystem::temp_directory_path() / "gloamer-bench-XXXXXX").string();
    path = mkdtemp(t.data());
    std::filesystem::create_directories(path + "/sd");
    std::ofstream(path + "/sd/disk.dsk", std::ios::binary) << std::string(256 * 630, '\x5A');
  }
  ~StateDir() { std::filesystem::remove_all(path); }
};

bool readAll(core::Reader& r, uint8_t* p, size_t n) {
  while (n > 0) {
    auto got = r.Read(p, n);
    if (!got.ok()) return false;
    p += got.value();
    n -= got.value();
  }
  return true;
}

void BM_SectorReadThroughServe(benchmark::State& state) {
  StateDir dir;
  auto in = core::NewPipe();
  auto out = core::NewPipe();
  gloamer::Options o;
  o.StateDir = dir.path;
  o.DefaultTNFSHost = "127.0.0.1";
  o.ProbeAddress = "127.0.0.1";
  auto s = gloamer::NewServer(in.reader, out.writer, o);
  s->cfg.DeviceSlots[0] = {0, 1, "disk.dsk"};
  if (s->mountDeviceSlot(0, 1)) {
    state.SkipWithError("mount failed");
    return;
  }
  std::thread serve([s] { (void)s->Serve(); });
  uint8_t sector[256], code;
  uint32_t lsn = 0;
  for (auto _ : state) {
    uint8_t req[5] = {0xD2, 0, 0, static_cast<uint8_t>(lsn >> 8), static_cast<uint8_t>(lsn)};
    lsn = (lsn + 1) % 630;
    in.writer->Write(req, sizeof req);
    readAll(*out.reader, sector, sizeof sector);
    unsigned sum = 0;
    for (uint8_t b : sector) sum += b;
    uint8_t ck[2] = {static_cast<uint8_t>(sum >> 8), static_cast<uint8_t>(sum)};
    in.writer->Write(ck, 2);
    readAll(*out.reader, &code, 1);
    if (code != 0) state.SkipWithError("bad code");
  }
  state.SetItemsProcessed(state.iterations());
  in.writer->Close();
  out.reader->Close();
  serve.join();
}
BENCHMARK(BM_SectorReadThroughServe)->UseRealTime();

void BM_LocalSectorRead(benchmark::State& state) {
  StateDir dir;
  int fd = ::open((dir.path + "/sd/disk.dsk").c_str(), O_RDONLY);
  gloamer::localDiskFile disk(fd, false);
  uint32_t lsn = 0;
  for (auto _ : state) {
    auto r = disk.ReadSector(lsn);
    benchmark::DoNotOptimize(r);
    lsn = (lsn + 1) % 630;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocalSectorRead);

// {"k000000":7,"k000001":7,...}: 12 bytes a key, so 350,000 keys are about 4 MiB.
void BM_ParseObjectOfManyKeys(benchmark::State& state) {
  const auto keys = static_cast<int>(state.range(0));
  std::string text = "{";
  for (int k = 0; k < keys; ++k) text += core::Format("\"k%06d\":7,", k);
  text.back() = '}';
  size_t bytes = 0;
  for (auto _ : state) {
    auto doc = gloamer::ParseJSON(text, SIZE_MAX, &bytes);
    if (!doc.ok()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["tree_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ParseObjectOfManyKeys)->Arg(80000)->Arg(350000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
