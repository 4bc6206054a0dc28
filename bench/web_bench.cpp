// The web console's frames: building one (VDG text, HSCREEN), and what ten
// browsers at ten frames a second cost the server.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/options.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "web/web_frame.h"
#include "web/web_server.h"

namespace {

std::shared_ptr<Coco1Ram> TextScreenRam() {
  auto ram = std::make_shared<Coco1Ram>();
  TrackRam a = ram->GetTrackRam();
  // Fills 0x400 to 0x5FF with the values 0x40 to 0x7F, repeating every 64 cells.
  for (int i = 0; i < 512; ++i) StoreByte(a[0x400 + i], static_cast<uint8_t>(0x40 + i % 64));
  return ram;
}

// Frames of ram into one buffer kept from frame to frame, as a connection does.
void BuildFrames(benchmark::State& state, Rammer* ram) {
  core::Bytes frame;
  for (auto _ : state) {
    BuildWebFrame(ram, frame);
    benchmark::DoNotOptimize(frame.data());
  }
  // Multiplies the last frame's size by the iterations, which holds because nothing here changes
  // the RAM between frames.
  state.SetBytesProcessed(state.iterations() * frame.size());
}

void BM_FrameVdgText(benchmark::State& state) {
  SamBits.store(0);
  // The temporary shared_ptr lives until the whole call ends, so the raw pointer stays valid
  // throughout BuildFrames.
  BuildFrames(state, TextScreenRam().get());
}
BENCHMARK(BM_FrameVdgText)->Unit(benchmark::kMicrosecond);

void BM_FrameHscreen320x16(benchmark::State& state) {
  LEVEL = 0;
  BOOTMODE = 0;
  auto ram = std::make_shared<Coco3Ram>();
  TrackRam a = ram->GetTrackRam();
  const uint32_t io = ram->IoPhys();
  // This covers the I/O bytes as well, so the registers below must be stored after it. As 13 is
  // odd, all 256 values occur before the pattern repeats.
  for (size_t i = 0; i < a.size(); ++i) StoreByte(a[i], static_cast<uint8_t>(i * 13));
  for (auto [reg, v] : {std::pair{0x90, 0x4C}, {0x98, 0x80}, {0x99, 0x1E}, {0x9D, 0x24}, {0x9E, 0x00}}) {
    StoreByte(a[io + reg], static_cast<uint8_t>(v));
  }
  BuildFrames(state, ram.get());
}
BENCHMARK(BM_FrameHscreen320x16)->Unit(benchmark::kMicrosecond);

// Counts the calling thread only, so each client has to call it from its own thread.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// User plus system time of all the process's threads, clients and server together.
double ProcessCpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The real server on a loopback port and ten WebSocket clients in this
// process; the server's share is the process's CPU time less the clients'.
void BM_TenClients(benchmark::State& state) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  SamBits.store(0);
  the_ram.store(TextScreenRam());
  auto l = listenWebServer("127.0.0.1:0", true);
  if (!l.ok()) {
    state.SkipWithError(l.error().Message().c_str());
    return;
  }
  // Copied out before the listener is moved into the server thread.
  const int port = l->port;
  // Detached, so the server keeps running after this benchmark and ends with the process.
  std::thread([l = std::move(l.value())]() mutable { ServeWebListener(std::move(l), WebConsoleConfig{}); }).detach();

  constexpr int kClients = 10;
  const auto duration = std::chrono::seconds(3);
  for (auto _ : state) {
    std::atomic<long> frames{0};
    std::atomic<int> ready{0};
    std::vector<double> clientCpu(kClients);
    std::vector<std::thread> clients;
    std::atomic<bool> go{false};
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        asio::io_context ioc;
        asio::ip::tcp::resolver r(ioc);
        beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
        asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
        ws.handshake("localhost:" + std::to_string(port), "/ws");
        beast::flat_buffer buf;
        // Waiting for a first frame proves the connection is being served before the client
        // reports ready, and keeps connection set-up out of the measurement.
        ws.read(buf);
        buf.clear();
        ready++;
        while (!go) std::this_thread::yield();
        const double c0 = ThreadCpuSeconds();
        const auto end = std::chrono::steady_clock::now() + duration;
        // The time is checked only between reads, so a client may overrun by one blocking read;
        // wall is taken after the joins and includes that.
        while (std::chrono::steady_clock::now() < end) {
          ws.read(buf);
          buf.clear();
          frames++;
        }
        // Each client writes only its own slot, and the total is summed after the joins, so no
        // lock is needed.
        clientCpu[i] = ThreadCpuSeconds() - c0;
        beast::error_code ec;
        ws.next_layer().close(ec);
      });
    }
    while (ready < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Read once every client is ready but before go releases them, so both clocks start with the
    // measured stretch.
    const double p0 = ProcessCpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : clients) t.join();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double clientsTotal = 0;
    for (double c : clientCpu) clientsTotal += c;
    // If the process used 0.9 s and the clients 0.6 s, the server's share is 0.3 s; over a wall
    // time of 3 s that is 10 percent of one core.
    const double server = ProcessCpuSeconds() - p0 - clientsTotal;
    state.counters["server_core_pct"] = 100.0 * server / wall;
    state.counters["frames_per_client_s"] = frames / wall / kClients;
  }
}
// One iteration is enough, as a pass already averages over three seconds of frames.
BENCHMARK(BM_TenClients)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
