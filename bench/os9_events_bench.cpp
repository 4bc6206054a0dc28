// The OS-9 event trace: one traced call and its return, and a call filed while
// the pending table is full of calls that never returned.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirror/coco1_ram.h"
#include "core/log.h"
#include "link/message_types.h"
#include "os9/os9_events.h"
#include "os9/os9_level1.h"
#include "os9/personality.h"

namespace {

void AppendTriple(core::Bytes& p, uint8_t data, uint32_t addr) {
  p.push_back(data);
  p.push_back(uint8_t(addr >> 8));
  p.push_back(uint8_t(addr));
}

core::Bytes Header(uint8_t number, uint8_t n, uint32_t pc) {
  return {number, n, uint8_t(pc >> 8), uint8_t(pc), 0, 0, 0x12, 0x34};
}

// I$Open at swiAt with the stack at sp; the frame in pull order CC A B DP X Y U PC.
const uint8_t kFrame[12] = {0x80, 0x01, 0x00, 0x00, 0x2A, 0x10, 0, 0, 0, 0, 0, 0};

core::Bytes Swi2(uint32_t swiAt, uint32_t sp) {
  core::Bytes p = Header(EVENT_SWI2, 14, swiAt);
  AppendTriple(p, 0x84, swiAt + 2);
  AppendTriple(p, 0, 0);
  uint8_t f[12];
  std::copy(std::begin(kFrame), std::end(kFrame), f);
  f[10] = uint8_t((swiAt + 3) >> 8);
  f[11] = uint8_t(swiAt + 3);
  for (int i = 11; i >= 0; --i) AppendTriple(p, f[i], sp - 12 + i);
  return p;
}

core::Bytes Rti(uint32_t swiAt, uint32_t sp) {
  core::Bytes p = Header(EVENT_RTI, 12, 0xF0E1);
  uint8_t f[12];
  std::copy(std::begin(kFrame), std::end(kFrame), f);
  f[10] = uint8_t((swiAt + 3) >> 8);
  f[11] = uint8_t(swiAt + 3);
  for (int i = 0; i < 12; ++i) AppendTriple(p, f[i], sp - 12 + i);
  return p;
}

struct Quiet {
  Quiet() {
    auto ram = std::make_shared<Coco1Ram>();
    const std::string path = "/dd/cmds/shell\r";
    for (size_t i = 0; i < path.size(); ++i) ram->Poke1(0x2A10 + i, path[i]);
    the_ram.store(ram);
    core::SetLogOutput([](std::string_view s) { return s.size(); });
  }
};

void BM_CallAndReturn(benchmark::State& state) {
  Quiet q;
  Os9Level1 l1;
  std::map<std::string, EventRec> pending;
  const auto call = Swi2(0x2A00, 0x7FF2);
  const auto ret = Rti(0x2A00, 0x7FF2);
  for (auto _ : state) {
    OnEvent(call, pending, l1);
    OnEvent(ret, pending, l1);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallAndReturn);

void BM_CallWithFullPendingTable(benchmark::State& state) {
  Quiet q;
  Os9Level1 l1;
  std::map<std::string, EventRec> pending;
  std::vector<core::Bytes> calls;
  for (uint32_t i = 0; i < 2 * PENDING_CALLS_LIMIT; ++i) calls.push_back(Swi2(0x1000 + 4 * i, 0x8000));
  for (size_t i = 0; i < PENDING_CALLS_LIMIT; ++i) OnEvent(calls[i], pending, l1);
  size_t next = PENDING_CALLS_LIMIT;
  for (auto _ : state) {
    OnEvent(calls[next], pending, l1);
    next = (next + 1) % calls.size();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallWithFullPendingTable);

}  // namespace

BENCHMARK_MAIN();
