#include "quorlbench/quorlbench.h"


#include <ctime>
#include <mutex>

#include "core/exit.h"
#include "quorlbench/core_dump.h"
#include "quorlbench/fault_report.h"

std::atomic<int32_t> quorlbenchActive{0};
std::shared_ptr<core::Chan<int>> quorlbenchDoneChan = std::make_shared<core::Chan<int>>(1);
std::atomic<std::shared_ptr<QuorlbenchSession>> gQuorlbench;

namespace {

std::once_flag quorlbenchDoneOnce;

// Lab text on stderr, written out at the end of each message.
LabOut& labStderr() {
  static LabOut out(2);
  return out;
}

struct FlushAtEnd {
  ~FlushAtEnd() { labStderr().Flush(); }
};

std::shared_ptr<QuorlbenchSession> newSession(bool enabled, int bitmask) {
  auto speed = std::make_shared<CycleSpeedEstimator>(
      enabled, [](std::string_view s) { core::WriteAll(2, s.data(), s.size()); },
      [](std::string_view s) { core::WriteAll(1, s.data(), s.size()); });
  auto session = std::make_shared<QuorlbenchSession>(&labStderr(), std::move(speed));
  session->TraceFmt.TraceBitmask = bitmask;
  return session;
}

}  // namespace

void HandleQuorlbenchStart(const core::Bytes& m) {
  if (m.size() < 3) return;
  const int bitmask = m[1];
  const size_t n = m[2];
  auto session = newSession(bitmask != 0 || n != 0, bitmask);
  for (size_t i = 0; i < n && m.size() >= 3 * i + 6; ++i)
    session->TraceFmt.WatchedAddrs[static_cast<uint16_t>(m[4 + 3 * i] << 8 | m[5 + 3 * i])].push_back(m[3 + 3 * i]);
  session->Speed->OnCycle(0);
  gQuorlbench.store(session);
  quorlbenchActive.store(1);
}

void HandleQuorlbenchTraceCycles(const core::Bytes& m) {
  auto session = gQuorlbench.load();
  if (!session || m.size() < 2) return;
  FlushAtEnd flush;
  const size_t count = m[1];
  for (size_t i = 0; i < count; ++i) {
    const size_t off = 2 + 12 * i;
    if (off + 12 > m.size()) break;
    uint64_t cycle = 0;
    for (int b = 7; b >= 0; --b) cycle = cycle << 8 | m[off + b];
    session->Speed->OnCycle(cycle);
    session->TraceFmt.FormatCycle(m[off + 11], static_cast<uint16_t>(m[off + 8] << 8 | m[off + 9]), m[off + 10], cycle);
  }
}

void HandleQuorlbenchFault(const core::Bytes& m) {
  auto f = ParseFault(m);
  if (!f) return;
  auto session = gQuorlbench.load();
  if (!session) {
    session = newSession(false, 0);
    gQuorlbench.store(session);
  }
  FlushAtEnd flush;
  session->FaultSeen = true;
  session->CoreChunks = 0;
  session->FaultReason = f->Reason;
  session->Speed->OnCycle(f->Cycle);
  labStderr().Write(FaultReport(m, *f, session->TraceFmt));
}

void HandleQuorlbenchCoreChunk(int n, std::span<const uint8_t> chunk, std::shared_ptr<Rammer> ram) {
  auto session = gQuorlbench.load();
  if (!session || !ram || n < 0 || n > 255) return;
  FlushAtEnd flush;
  session->CoreChunks += 1;
  std::copy_n(chunk.begin(), std::min<size_t>(chunk.size(), 256), session->CoreImage.begin() + n * 256);
  if (n != 255) return;
  if (session->FaultSeen) labStderr().Write(SaveCoreFiles(session->CoreImage, std::time(nullptr)));
  else session->OnInitialRamReady(session->CoreImage);
}

bool QuorlbenchHasSpeedEstimator() {
  auto session = gQuorlbench.load();
  return session && session->Speed;
}

void PrintReport() {
  if (auto session = gQuorlbench.load(); session && session->Speed) session->Speed->PrintReport();
}

void NotifyQuorlbenchDone() {
  std::call_once(quorlbenchDoneOnce, [] { quorlbenchDoneChan->Close(); });
}
