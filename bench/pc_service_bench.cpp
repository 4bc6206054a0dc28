// The board's typical request: one read of an open /pc file, and one stat
// (a path walk), from payload to queued reply.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/options.h"
#include "services/pc_service.h"

namespace {

std::string MakeRoot() {
  char tmpl[] = "/tmp/pcbenchXXXXXX";
  std::string root = mkdtemp(tmpl);
  std::filesystem::create_directories(root + "/a/b");
  std::ofstream(root + "/a/b/file.bin") << std::string(1 << 20, 'x');
  PC_DIR = root;
  return root;
}

void BM_ReadRequest(benchmark::State& state) {
  std::string root = MakeRoot();
  RpcRequest open;
  open.Method = "open";
  open.Path = "a/b/file.bin";
  open.Flags = 1;
  int32_t h = handleRpcReq(open).Handle;
  RpcRequest seek;
  seek.Method = "seek";
  seek.Handle = h;
  RpcRequest read;
  read.Method = "read";
  read.Serial = 5;
  read.Handle = h;
  read.Length = static_cast<int32_t>(state.range(0));
  core::Bytes payload = EncodeRpcRequest(read);
  ToPico ch(4);
  for (auto _ : state) {
    handleRpcReq(seek);
    HandleRpc(payload, ch);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_ReadRequest)->Arg(256)->Arg(65536);

// Arg 1: a root writable by the user's own private group (umask 002): its
// access ACL is read at each request's check, its group looked up again only
// when the account databases change.
void BM_StatRequest(benchmark::State& state) {
  std::string root = MakeRoot();
  if (state.range(0)) chmod(root.c_str(), 0775);
  RpcRequest stat;
  stat.Method = "stat";
  stat.Path = "a/b/file.bin";
  if (handleRpcReq(stat).Status != 0) state.SkipWithError("the root's group is not the user's alone here");
  core::Bytes payload = EncodeRpcRequest(stat);
  ToPico ch(4);
  for (auto _ : state) {
    HandleRpc(payload, ch);
    benchmark::DoNotOptimize(ch.TryRecv());
  }
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_StatRequest)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
