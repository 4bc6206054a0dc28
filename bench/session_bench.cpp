// The board link's hot paths: wire ingest (reader and deframer) and the main
// loop's dispatch of one board message.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "link/active_wire.h"
#include "cobs/cobs.h"
#include "core/log.h"
#include "core/task.h"
#include "link/message_types.h"
#include "base/options.h"
#include "session/dispatch.h"
#include "session/session.h"

namespace {

// Small messages as the board sends them during a trace: 4-byte write notices.
core::Bytes FramedWriteNotices(size_t count) {
  core::Bytes wire;
  for (size_t i = 0; i < count; ++i) {
    core::Bytes msg{C_WRITE_CYCLE, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7)};
    // COBS output holds no zero byte, so the 0 appended below can only mean the end of a frame,
    // even for messages full of zeros such as the first one.
    core::Bytes f = cobs::Encode(msg);
    wire.insert(wire.end(), f.begin(), f.end());
    wire.push_back(0);
  }
  return wire;
}

void BM_WireIngest(benchmark::State& state) {
  // Drops log text but reports it as written, so logging costs no output during the run.
  core::SetLogOutput([](std::string_view s) { return s.size(); });
  int lst = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in sa is still 0, so the kernel picks a free one; getsockname then reads it back for
  // PortName.
  bind(lst, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  listen(lst, 1);
  socklen_t len = sizeof sa;
  getsockname(lst, reinterpret_cast<sockaddr*>(&sa), &len);
  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = "tcp://127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto wire = NewActiveSerial(o);
  // A TCP connect completes in the listen backlog, so the wire can be opened first and accepted
  // afterwards on this same thread.
  int peer = accept(lst, nullptr, nullptr);
  auto msgs = std::make_shared<MessageChan>(100);
  core::GoOrExit("deframer", [out = wire->Out, msgs] { RunDeframer(out, msgs); });

  const size_t kBatch = 4096;
  core::Bytes data = FramedWriteNotices(kBatch);
  std::thread writer;
  for (auto _ : state) {
    // Writing needs its own thread: msgs is made with a capacity of 100 against a batch of 4096,
    // so this thread has to drain while the bytes go in.
    writer = std::thread([&] {
      for (size_t off = 0; off < data.size();) {
        // A socket write may take only part of the data, so the loop goes on from off.
        ssize_t n = write(peer, data.data() + off, data.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    });
    for (size_t i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(msgs->Recv());
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kBatch));
  // The wire is stopped before its peer closes, so it does not see the connection drop while still
  // in use.
  wire->StopQuietly();
  close(peer);
  close(lst);
}
BENCHMARK(BM_WireIngest)->UseRealTime();

void BM_DispatchWriteCycle(benchmark::State& state) {
  BRONTIL = true;
  auto toPico = std::make_shared<ToPico>(1024);
  MainLoop loop(toPico, std::make_shared<Plain>());
  core::Bytes msg{C_WRITE_CYCLE, 0x04, 0x00, 0x41};
  for (auto _ : state) {
    loop.Dispatch(msg);
    // The low address byte wraps from 0xFF to 0, which keeps the addresses within 0x0400 to
    // 0x04FF.
    msg[2]++;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_DispatchWriteCycle);

}  // namespace

BENCHMARK_MAIN();
