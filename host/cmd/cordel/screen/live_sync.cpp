/*
 * Fetches the video memory a frame is about to read and copies it into the mirror on a background
 * task. SyncLiveScreenRamAt decides under liveScreenSyncMu whether to start and claims the busy
 * flag; LiveScreenSyncTask does the slow calls and gives the flag back. A mirror that is not a
 * CoCo 3 first tries the single video verb and falls back to a plain RAM read when that fails. VDG
 * state from the verb is kept under the separate liveCoco2Mu, so readers never wait for a call to
 * the board.
 */
#include "screen/live_sync.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

#include "core/task.h"
#include "link/active_wire.h"
#include "link/roderov.h"
#include "mirror/coco3_ram.h"
#include "mirror/mirror_sync.h"
#include "mirror/ram.h"

std::mutex liveCoco2Mu;
bool liveCoco2Active = false;
uint8_t livePia1OutB = 0;
bool liveCoco2Unsupported = false;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kMinInterval = std::chrono::milliseconds(80);
constexpr auto kWriteQuiet = std::chrono::milliseconds(300);

std::mutex liveScreenSyncMu;
bool liveScreenSyncBusy = false;
Clock::time_point lastLiveScreenSync{};  // zero: never

bool IsCoco3(const std::shared_ptr<Rammer>& ram) { return dynamic_cast<Coco3Ram*>(ram.get()) != nullptr; }

// Takes its argument by value to lower it in place, so "UnKnown-verb" matches too.
bool MentionsUnknown(std::string message) {
  std::transform(message.begin(), message.end(), message.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return message.find("unknown") != std::string::npos;
}

// The CoCo 1/2 path: the video memory and the SAM/PIA1 state in one verb.
// True when a complete reply was applied.
bool SyncCoco2Video(ToPico& ch) {
  // The board's Size is trusted only up to the mirror's size.
  auto ram = the_ram.load();
  const uint64_t limit = ram ? ram->GetTrackRam().size() : 0x10000;
  RpcRequest req;
  req.Method = kVerbGetCoco2Video;
  req.Length = kCoco2VideoChunkLength;
  auto [first, err] = RodeRovCallReq(ch, req, kCoco2VideoChunkTimeout);
  if (err) return false;
  if (first.Status != 0) {
    std::lock_guard<std::mutex> l(liveCoco2Mu);
    // A refusal clears the active state, whereas a failed call or an incomplete reply leaves the
    // previous state standing.
    liveCoco2Active = false;
    if (MentionsUnknown(first.Message)) liveCoco2Unsupported = true;
    return false;
  }
  if (first.Size < 0 || static_cast<uint64_t>(first.Size) > limit) return false;
  const size_t size = static_cast<size_t>(first.Size);
  core::Bytes video = std::move(first.Data);
  // The total comes from the first reply; the following requests move only Offset. With 1024-byte
  // chunks, 6144 bytes take six requests, the last at offset 5120. An empty chunk must end the
  // loop, or it would repeat the same offset forever.
  while (video.size() < size) {
    req.Offset = static_cast<int32_t>(video.size());
    auto [next, nextErr] = RodeRovCallReq(ch, req, kCoco2VideoChunkTimeout);
    if (nextErr || next.Status != 0 || next.Data.empty()) break;
    video.insert(video.end(), next.Data.begin(), next.Data.end());
  }
  if (video.size() < size) return false;

  // Handle packs the SAM bits in its low 16 bits and PIA1 port B in the next 8: 0x080012 gives
  // 0x0012 and 0x08.
  const uint32_t sam = static_cast<uint32_t>(first.Handle) & 0xFFFF;
  SamBits = sam;
  {
    std::lock_guard<std::mutex> l(liveCoco2Mu);
    liveCoco2Active = true;
    livePia1OutB = static_cast<uint8_t>(static_cast<uint32_t>(first.Handle) >> 16);
  }
  // Loaded again because the mirror may have been replaced during the calls. SAM bits 3 to 9 count
  // 512-byte steps: 0x12 >> 3 is 2, so the video starts at 0x0400.
  if ((ram = the_ram.load())) {
    if (CopyToTrackRam(ram->GetTrackRam(), ((sam >> 3) & 0x7F) * 512, video)) ram->NoteWrite();
  }
  return true;
}

void LiveScreenSyncTask(std::shared_ptr<ToPico> ch, uint32_t address, int size) {
  // Clears the busy flag on every way out; a return that left it set would block all later syncs.
  struct Done {
    ~Done() {
      std::lock_guard<std::mutex> l(liveScreenSyncMu);
      liveScreenSyncBusy = false;
    }
  } done;
  if (!LiveCoco2().unsupported && !IsCoco3(the_ram.load())) {
    if (SyncCoco2Video(*ch)) return;
  }
  if (IsCoco3(the_ram.load())) refreshVideoStateFromPico(*ch, false);
  if (size <= 0) return;
  auto got = fetchRamRange(*ch, static_cast<int32_t>(address), size);
  // A short reply is dropped whole, leaving the mirror's bytes as they were.
  if (!got.ok() || got.value().size() != static_cast<size_t>(size)) return;
  if (auto ram = the_ram.load()) {
    if (CopyToTrackRam(ram->GetTrackRam(), address, got.value())) ram->NoteWrite();
  }
}

}  // namespace

LiveCoco2State LiveCoco2() {
  std::lock_guard<std::mutex> l(liveCoco2Mu);
  return {liveCoco2Active, livePia1OutB, liveCoco2Unsupported};
}

void SyncLiveScreenRam(uint32_t address, int size) { SyncLiveScreenRamAt(address, size, Clock::now()); }

void SyncLiveScreenRamAt(uint32_t address, int size, Clock::time_point now) {
  std::shared_ptr<ToPico> ch;
  Clock::time_point before;
  {
    std::lock_guard<std::mutex> l(liveScreenSyncMu);
    if (liveScreenSyncBusy) return;
    if (lastLiveScreenSync != Clock::time_point{} && now - lastLiveScreenSync < kMinInterval) return;
    // Nanoseconds on the same steady clock, 0 meaning no write yet. A write at 150 ms blocks a
    // sync at 400 ms but not one at 460 ms.
    const int64_t lastWrite = LastWriteCycleTime.load();
    if (lastWrite != 0 && now.time_since_epoch() - std::chrono::nanoseconds(lastWrite) < kWriteQuiet) return;
    ch = currentChannelToPico.load();
    if (!ch) return;
    liveScreenSyncBusy = true;
    // Marked only once every check has passed, so a skipped frame does not delay the next one.
    before = std::exchange(lastLiveScreenSync, now);
  }
  if (core::Go("live-screen-sync", [ch, address, size] { LiveScreenSyncTask(ch, address, size); })) {
    // No thread for it now: the frame shows the mirror as it is, and the next
    // frame tries again (no sync ran, so none is owed a pause).
    std::lock_guard<std::mutex> l(liveScreenSyncMu);
    liveScreenSyncBusy = false;
    lastLiveScreenSync = before;
  }
}

bool LiveScreenSyncBusy() {
  std::lock_guard<std::mutex> l(liveScreenSyncMu);
  return liveScreenSyncBusy;
}

// Leaves the busy flag to the task that owns it. Wait until no sync runs before calling this, or
// that task may set the state again afterwards.
void ResetLiveScreenSync() {
  {
    std::lock_guard<std::mutex> l(liveScreenSyncMu);
    lastLiveScreenSync = {};
  }
  std::lock_guard<std::mutex> l(liveCoco2Mu);
  liveCoco2Active = false;
  livePia1OutB = 0;
  liveCoco2Unsupported = false;
}
