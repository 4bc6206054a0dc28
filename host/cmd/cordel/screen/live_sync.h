// Refreshing the mirror's video memory from the board just before a frame
// is drawn: at most one task at a time, at most every 80 ms, and not while
// the board streams write notices.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

// The VDG state of the last complete "get-coco2-video" reply.
extern std::mutex liveCoco2Mu;
extern bool liveCoco2Active;       // a reply was applied and the board has not refused since
extern uint8_t livePia1OutB;       // PIA1 port B from that reply
extern bool liveCoco2Unsupported;  // the board does not know the verb: never asked again

struct LiveCoco2State {
  bool active = false;
  uint8_t pia1OutB = 0;
  bool unsupported = false;
};
// One consistent copy, taken under liveCoco2Mu.
LiveCoco2State LiveCoco2();

// Called with the mirror address and length of the video memory a frame is
// about to read. Never blocks: it starts one sync task or does nothing.
void SyncLiveScreenRam(uint32_t address, int size);
// The same at a given time of the monotonic clock.
void SyncLiveScreenRamAt(uint32_t address, int size, std::chrono::steady_clock::time_point now);

// For tests: whether a sync task runs, and back to the state at start.
bool LiveScreenSyncBusy();
void ResetLiveScreenSync();
