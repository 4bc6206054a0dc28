// The lab's trace lines: records of a C_TRACE_CYCLES message formatted and
// written to /dev/null, every record selected.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <iterator>
#include <vector>

#include "core/format.h"
#include "quorlbench/formatter.h"
#include "quorlbench/module_scan.h"
#include "quorlbench/quorlbench.h"

namespace {

// One trace record in the field order used by the table below; the message benchmark sends the
// same fields in another order, address first and kind last.
struct Rec {
  uint8_t kind;
  uint16_t addr;
  uint8_t data;
};

// A loop inside the module at $2000: fetches, operands, reads, writes, idle
// cycles and a vector read.
const Rec kLoop[] = {
    {0x01, 0x2013, 0x30}, {0x02, 0x2014, 0x8D}, {0x02, 0x2015, 0x00}, {0x00, 0xFFFF, 0x00},
    {0x01, 0x201B, 0x86}, {0x02, 0x201C, 0x01}, {0x03, 0x0400, 0x41}, {0x04, 0x0401, 0x42},
    {0x23, 0xFFF8, 0xE0}, {0x01, 0x0E00, 0x12}, {0x11, 0x2020, 0x5F}, {0x00, 0xFFFF, 0x00},
};

// The assembled module of tests/fixtures/asm/hellomod.mod.
const uint8_t kHelloMod[] = {
    0x87, 0xcd, 0x00, 0x34, 0x00, 0x0d, 0x11, 0x81, 0x1c, 0x00, 0x13, 0x00, 0x01, 0x48, 0x65, 0x6c, 0x6c, 0xef,
    0x01, 0x30, 0x8d, 0x00, 0x0d, 0x10, 0x8e, 0x00, 0x0d, 0x86, 0x01, 0x10, 0x3f, 0x8c, 0x5f, 0x10, 0x3f, 0x06,
    0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x2c, 0x20, 0x77, 0x6f, 0x72, 0x6c, 0x64, 0x0d, 0xb4, 0x6f, 0x09,
};

// Puts the module at 0x2000 in a zeroed 64 KiB image and lets the scanner find it, so the first
// listing takes its FullName from the scan result. at(0) throws if the scan finds nothing. ModSize
// 0x34 is 52, the length of kHelloMod.
void setUp(TraceFormatter& f) {
  std::vector<uint8_t> image(65536, 0);
  std::copy(std::begin(kHelloMod), std::end(kHelloMod), image.begin() + 0x2000);
  f.TraceBitmask = 0x7F;
  f.Modules = ScanImageForOs9Modules(image);
  ListingSource l;
  l.IsOs9Module = true;
  l.FullName = f.Modules.at(0).FullName;
  l.BaseAddr = 0x2000;
  l.ModSize = 0x34;
  l.Src = {{0x2013, "entry   leax    msg,pcr"}, {0x201B, "  lda     #1"}, {0x2020, "  clrb"}};
  f.Listings.push_back(std::move(l));
  // Sets only Src, for the 0x0E00 record, which lies outside the module's 0x2000 to 0x2033.
  ListingSource abs;
  abs.Src = {{0x0E00, "  lda     #1"}};
  f.Listings.push_back(std::move(abs));
}

void BM_FormatCycle(benchmark::State& state) {
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  LabOut out(devnull);
  TraceFormatter f;
  setUp(f);
  f.Out = &out;
  uint64_t cycle = 0;
  for (auto _ : state) {
    for (const Rec& r : kLoop) f.FormatCycle(r.kind, r.addr, r.data, ++cycle);
  }
  // Flushed while devnull is still open, since LabOut writes to that descriptor.
  out.Flush();
  close(devnull);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * std::size(kLoop));
  state.SetLabel("lines");
}
BENCHMARK(BM_FormatCycle);

// The whole handler on full messages of 255 records, stderr on /dev/null.
void BM_TraceCyclesMessage(benchmark::State& state) {
  // Two leading bytes, then 12 per record: 2 + 255 * 12 = 3062 bytes.
  core::Bytes m{0xBB, 255};
  for (int i = 0; i < 255; ++i) {
    const Rec& r = kLoop[i % std::size(kLoop)];
    // The cycle count goes low byte first, so 1000000 (0x0F4240) starts 40 42 0F, while the
    // address below goes high byte first.
    for (int b = 0; b < 8; ++b) m.push_back(static_cast<uint8_t>((1000000 + i) >> (8 * b)));
    m.insert(m.end(), {static_cast<uint8_t>(r.addr >> 8), static_cast<uint8_t>(r.addr), r.data, r.kind});
  }
  HandleQuorlbenchStart({0xBA, 0x7F, 0});
  // The duplicate keeps the real stderr reachable; it must be made before dup2 replaces descriptor
  // 2, and is put back once the loop ends.
  int saved = dup(2);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(devnull, 2);
  for (auto _ : state) HandleQuorlbenchTraceCycles(m);
  dup2(saved, 2);
  close(saved);
  close(devnull);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 255);
  state.SetLabel("records");
}
BENCHMARK(BM_TraceCyclesMessage);

}  // namespace

BENCHMARK_MAIN();
