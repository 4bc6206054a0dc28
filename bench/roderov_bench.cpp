// Host overhead of one board verb call: encode, queue, reply, decode, with a
// board thread that answers at once.
#include <benchmark/benchmark.h>

#include <thread>

#include "link/roderov.h"

namespace {

// Answers every get-ram request with that many bytes.
class InstantBoard {
 public:
  InstantBoard() {
    thread_ = std::thread([this] {
      // Recv yields nothing once the channel is closed, which ends the thread.
      while (auto msg = ch.Recv()) {
        // Drops the leading type byte, so a queued message must hold at least one byte.
        RpcRequest q = DecodeRpcRequest(std::span(*msg).subspan(1));
        RpcResponse r;
        // The reply carries the request's serial, so it names the call it answers.
        r.Serial = q.Serial;
        r.Data.assign(static_cast<size_t>(q.Length), 0x5A);
        HandleRodeRovResponse(EncodeRpcResponse(r));
      }
    });
  }
  // The close must come before the join: the thread would otherwise stay blocked in Recv and the
  // join would not return.
  ~InstantBoard() {
    ch.Close();
    thread_.join();
  }
  ToPico ch{1024};

 private:
  std::thread thread_;
};

void BM_VerbCall(benchmark::State& state) {
  InstantBoard board;
  RpcRequest req;
  req.Method = kVerbGetRam;
  req.Offset = 0x400;
  req.Length = kRamChunkSize;
  for (auto _ : state) {
    auto [resp, err] = RodeRovCallReq(board.ch, req, kRamChunkTimeout);
    if (err || resp.Data.size() != static_cast<size_t>(kRamChunkSize)) state.SkipWithError("bad reply");
    benchmark::DoNotOptimize(resp);
  }
}
// Measured in real time because part of each call runs on the board thread, which the caller's CPU
// time leaves out.
BENCHMARK(BM_VerbCall)->UseRealTime();

void BM_Fetch64K(benchmark::State& state) {
  InstantBoard board;
  for (auto _ : state) {
    auto got = fetchRamRange(board.ch, 0, 65536);
    if (!got.ok() || got->size() != 65536) state.SkipWithError("bad fetch");
  }
  state.SetBytesProcessed(state.iterations() * 65536);
}
BENCHMARK(BM_Fetch64K)->UseRealTime();

// Encoding and decoding alone, both directions, with no queue or second thread; set against
// BM_VerbCall it shows the share of the codec.
void BM_CodecRoundTrip(benchmark::State& state) {
  RpcRequest req;
  req.Method = kVerbGetRam;
  req.Serial = 12345;
  req.Offset = 0x400;
  req.Length = kRamChunkSize;
  RpcResponse resp;
  resp.Serial = 12345;
  resp.Data.assign(kRamChunkSize, 0x5A);
  for (auto _ : state) {
    auto q = DecodeRpcRequest(EncodeRpcRequest(req));
    auto r = DecodeRpcResponse(EncodeRpcResponse(resp));
    benchmark::DoNotOptimize(q);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CodecRoundTrip);

}  // namespace

BENCHMARK_MAIN();
