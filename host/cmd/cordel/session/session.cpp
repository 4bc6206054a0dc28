/*
 * Sets up a board session and runs its main loop. Run stops the previous wire, opens a new one,
 * starts the tasks the options ask for and enters RunSelect, where deframed board messages, keys
 * and console commands are taken in turn on one thread. The tasks and the loop share one queue
 * towards the board. A PanicError inside the loop ends the program through Shutdown, while one
 * thrown during set-up gets back to TryRun, which reports it and returns.
 */
#include "session/session.h"

#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>

#include "core/exit.h"
#include "core/strings.h"
#include "core/task.h"
#include "trace/cycles_compressed.h"
#include "session/dispatch.h"
#include "session/gloamer_pump.h"
#include "link/label_cache.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "mirror/mirror_sync.h"
#include "base/options.h"
#include "base/panic.h"
#include "services/preload.h"
#include "session/session_tasks.h"
#include "session/shutdown.h"
#include "screen/text_daemon.h"
#include "console/ucommands.h"

using namespace std::chrono_literals;

namespace {

// The wire of the previous session, stopped before a new one opens so that
// two readers never split the board's bytes.
std::mutex previousWireMu;
std::shared_ptr<ActiveSerial> previousWire;

}  // namespace

// Five bytes: the type, then local time as a big-endian 32-bit number. For 1000 seconds in a zone
// one hour ahead of UTC, v is 4600 (0x11F8) and the bytes after the type are 00 00 11 F8.
core::Bytes WallTimeMessage(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm local;
  localtime_r(&t, &local);
  // The offset is the one in force at that moment, daylight saving included; the cast keeps the
  // low 32 bits.
  uint32_t v = static_cast<uint32_t>(unixSeconds + local.tm_gmtoff);
  return core::Bytes{T_WALLTIME, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                     static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

void SendWallTime(ToPico& toPico) {
  auto now = std::chrono::system_clock::now();
  WriteBytes(toPico, WallTimeMessage(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()));
}

void RunSelect(KeyChanPtr inkey, std::shared_ptr<WireBytes> fromUSB, std::shared_ptr<ToPico> channelToPico,
               std::shared_ptr<ByteChan> channelFromPico, std::shared_ptr<Personality> person) {
  // Declared outside the try so that the handler below can still reach gloamer_.
  MainLoop loop(channelToPico, person);
  try {
    currentChannelToPico.store(channelToPico);
    if (GLOAMER) loop.gloamer_ = StartGloamer(channelToPico);
    if (BRONTIL) {
      if (auto err = core::Go("initial-ram-sync", [channelToPico] { SyncInitialRamFromPico(channelToPico); })) {
        Logf("No initial RAM sync: %v", err);
      }
    } else if (JUST_INJECT.empty() && JUST_TYPE.empty() && !core::StartsWith(WIRE, "exec:")) {
      // The pause is on a task of its own, so the loop below can start on frames meanwhile.
      if (auto err = core::Go("label-fetch", [channelToPico] {
            std::this_thread::sleep_for(150ms);
            SyncBoardLabelFromPico(channelToPico, 1200ms);
          })) {
        Logf("No board label fetch: %v", err);
      }
    }
    auto cobsChan = std::make_shared<MessageChan>(100);
    // The board link's other half: without it the wire is as good as unstartable.
    core::GoOrExit("deframer", [fromUSB, cobsChan] { RunDeframer(fromUSB, cobsChan); });
    ResetDecompressCycles();

    for (;;) {
      core::Select()
          .Recv<core::Bytes>(*cobsChan,
                             [&](std::optional<core::Bytes> msg) {
                               if (msg && !msg->empty()) loop.Dispatch(*msg);
                               // Every received message is counted as handled, an empty one too,
                               // and only after Dispatch has returned.
                               if (msg) fromUSB->FrameHandled();
                             })
          .Recv<uint8_t>(*inkey,
                         [&](std::optional<uint8_t> key) {
                           if (!key || *key == 0) return;
                           // 0x85 is the highest byte still sent as a key.
                           if (*key >= 0x86) {
                             // One-byte messages of these values are host-to-board
                             // verbs (0xB7 interrupts the guest): never send them as keys.
                             Logf("key byte $%02x not sent to the board", *key);
                             return;
                           }
                           WriteBytes(*channelToPico, core::Bytes{*key});
                         })
          .Recv<std::string>(*uCmdChan,
                             [&](std::optional<std::string> line) {
                               if (line) StartUCommand(*line);
                             })
          .Wait();
    }
  } catch (const PanicError& e) {
    if (loop.gloamer_) loop.gloamer_->Close();
    // A SIGINT during the shutdown then finds no channel and does not wait for the board to
    // answer.
    currentChannelToPico.store(nullptr);
    Shutdown(std::string(e.what()));
  }
}

void Run(KeyChanPtr inkey, std::shared_ptr<Personality> person) {
  serialRuntimeStarted = true;
  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = WIRE;
  o.BaudRate = BAUD;
  o.NonExclusive = NONEXCLUSIVE;
  {
    std::lock_guard<std::mutex> l(previousWireMu);
    if (previousWire) previousWire->StopQuietly();
  }
  // Opened without holding the lock. Should this throw, previousWire still holds the stopped wire,
  // and the next Run stops it again.
  auto wire = NewActiveSerial(o);
  {
    std::lock_guard<std::mutex> l(previousWireMu);
    previousWire = wire;
  }
  // In and Out are named from the wire's side: In takes what goes to the board, Out gives what
  // came from it.
  auto channelToPico = wire->In;
  auto fromUSB = wire->Out;
  if (!JUST_INJECT.empty()) StartJustInjectTask(channelToPico);
  if (!TCL_INPUT.empty()) StartTclInputTask(channelToPico);
  if (!JUST_TYPE.empty()) StartJustTypeTask(channelToPico);
  // Queued before the boot task starts, so the clock goes ahead of the boot command; the tasks
  // started above may get in first.
  SendWallTime(*channelToPico);
  if (!BOOT.empty()) StartBootTask(channelToPico);
  if (BRONTIL && PAK.empty()) PreUploadArgs(positionalArgs, *channelToPico);
  if (auto err = core::Go("text-daemon", [] { TextDaemon(); })) Logf("No text screen: %v", err);
  RunSelect(std::move(inkey), fromUSB, channelToPico, fromUSB, std::move(person));
}

void TryRun(KeyChanPtr inkey, std::shared_ptr<Personality> person) {
  try {
    Run(std::move(inkey), std::move(person));
  } catch (const PanicError& e) {
    core::WriteAll(1, Format("[recover: %q]\n", e.what()));
  }
}
