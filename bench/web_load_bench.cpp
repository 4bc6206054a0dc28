// The web console under idle load: what one idle connection costs the
// server (descriptors, resident memory), and how long a fresh GET /session
// takes while 128 connections sit idle.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "web/web_server.h"

namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n - 3;  // ".", ".." and the listing's own
}

long ResidentKiB() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A plain socket connected to the port: no user-space memory of its own.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The real server on a loopback port, run as the program runs it, with a
// handle on its connection count.
struct Server {
  WebListener listener;
  ConnectionBound connections{kMaxHttpConnections};
  int port = 0;

  bool Start() {
    auto l = listenWebServer("127.0.0.1:0", true);
    if (!l.ok()) return false;
    listener = l.value();
    port = listener.port;
    AcceptWebConnections(listener, NewWebConnShared(listener, WebConsoleConfig{}), connections);
    for (int i = 0; i < kWebServerThreads; ++i) {
      std::thread([ioc = listener.ioc] { RunWebContext(*ioc); }).detach();
    }
    return true;
  }
  // Waits until the server holds n connections (or gives up after 5 s).
  bool Holds(size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (connections.InUse() != n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Each has had its first read posted once it is counted; let the loop get to it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
};

Server& TheServer() {
  static Server s;
  static bool started = s.Start();
  (void)started;
  return s;
}

std::vector<int> OpenIdle(int port, int n) {
  std::vector<int> fds;
  for (int i = 0; i < n; ++i) fds.push_back(Connect(port));
  return fds;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// Descriptors and resident memory the server spends on each of 128 idle
// connections (the clients' own sockets taken off).
void BM_IdleConnectionCost(benchmark::State& state) {
  Server& s = TheServer();
  constexpr int kIdle = 128;
  for (auto _ : state) {
    const int fd0 = OpenDescriptors();
    const long rss0 = ResidentKiB();
    std::vector<int> idle = OpenIdle(s.port, kIdle);
    if (!s.Holds(kIdle)) {
      state.SkipWithError("the server did not take every connection");
      CloseAll(idle);
      return;
    }
    const int fds = OpenDescriptors() - fd0 - kIdle;
    const long rss = ResidentKiB() - rss0;
    state.counters["server_fds_per_conn"] = static_cast<double>(fds) / kIdle;
    state.counters["rss_KiB_per_conn"] = static_cast<double>(rss) / kIdle;
    CloseAll(idle);
    s.Holds(0);
  }
}
BENCHMARK(BM_IdleConnectionCost)->Iterations(1)->Unit(benchmark::kMillisecond);

// One GET /session on a fresh connection, to the end of the answer.
int GetSession(int port) {
  int fd = Connect(port);
  if (fd < 0) return -1;
  static const std::string req = "GET /session HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
    close(fd);
    return -1;
  }
  char buf[4096];
  std::string got;
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fd);
  return got.size() > 12 ? std::stoi(got.substr(9, 3)) : -1;
}

// idle connections sit open while each iteration asks /session anew: with
// 127 the request is the 128th connection and is answered; with 128 it is
// over the bound and refused.
void BM_SessionWhileIdle(benchmark::State& state) {
  Server& s = TheServer();
  const int idleCount = static_cast<int>(state.range(0));
  std::vector<int> idle = OpenIdle(s.port, idleCount);
  if (!s.Holds(static_cast<size_t>(idleCount))) {
    state.SkipWithError("the server did not take every connection");
    CloseAll(idle);
    return;
  }
  const int want = idleCount < static_cast<int>(kMaxHttpConnections) ? 200 : 503;
  for (auto _ : state) {
    if (GetSession(s.port) != want) {
      state.SkipWithError("unexpected answer");
      break;
    }
  }
  state.counters["status"] = want;
  CloseAll(idle);
  s.Holds(0);
}
BENCHMARK(BM_SessionWhileIdle)->Arg(0)->Arg(127)->Arg(128)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
