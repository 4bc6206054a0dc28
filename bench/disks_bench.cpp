// One sector read and one sector write, from request payload to queued reply
// or stored sector, with the request's log lines written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/exit.h"
#include "core/log.h"
#include "services/disks.h"

namespace {

struct Fixture {
  std::string dir;
  int devNull = -1;
  Fixture() {
    char tmpl[] = "/tmp/diskbenchXXXXXX";
    dir = mkdtemp(tmpl);
    std::ofstream(dir + "/d.dsk", std::ios::binary) << std::string(630 * 256, '\xE5');
    OpenDisks("F0:" + dir + "/d.dsk");
    devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    int fd = devNull;
    core::SetLogOutput([fd](std::string_view s) {
      core::WriteAll(fd, s.data(), s.size());
      return s.size();
    });
  }
  ~Fixture() {
    close(Files[64].OsFile);
    Files[64] = DiskFile{};
    close(devNull);
    std::filesystem::remove_all(dir);
  }
};

void BM_SectorRead(benchmark::State& state) {
  Fixture f;
  core::Bytes request{0x66, 0x80, 0x41, 17, 3};
  ToPico ch(4);
  for (auto _ : state) {
    EmulateDiskRead(request, ch);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
}
BENCHMARK(BM_SectorRead);

void BM_SectorWrite(benchmark::State& state) {
  Fixture f;
  core::Bytes request(4 + 256, 0x5A);  // drive 64, LSN 308
  request[0] = 64;
  request[1] = 0x00;
  request[2] = 0x01;
  request[3] = 0x34;
  ToPico ch(4);
  for (auto _ : state) EmulateDiskWrite(request, ch);
}
BENCHMARK(BM_SectorWrite);

}  // namespace

BENCHMARK_MAIN();
