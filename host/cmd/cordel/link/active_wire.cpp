#include "link/active_wire.h"

#include <chrono>
#include <thread>

#include "core/strings.h"
#include "core/exit.h"
#include "core/task.h"
#include "base/logging.h"
#include "link/framing.h"
#include "link/message_types.h"
#include "base/options.h"
#include "base/terminal.h"

namespace {
std::mutex activeWireMu;
StreamPtr activeWireCloser;
// Set by CloseActiveWire: the caller ends the program itself, so the loop
// must neither report a lost wire nor reconnect.
std::atomic<bool> closedForExit{false};


}  // namespace

bool setActiveWireCloser(StreamPtr wire) {
  std::lock_guard<std::mutex> l(activeWireMu);
  // The exit closed the wire it knew before this one was there: this one is not to be used.
  if (closedForExit) return false;
  activeWireCloser = std::move(wire);
  return true;
}

void CloseActiveWire() {
  closedForExit = true;
  StreamPtr w;
  {
    std::lock_guard<std::mutex> l(activeWireMu);
    w = std::move(activeWireCloser);
    activeWireCloser.reset();
  }
  if (w) w->Close();
}

void logGetByte(uint8_t b, const std::string& reason) {
  if (!USB_VERBOSE) return;
  const char* marker = reason == "cmd" ? ">>>>>" : "";
  if (b >= 0x20 && b <= 0x7E) {
    Logf("GetByte %s .... %02x = '%c' %s", reason, b, b, marker);
  } else if (b == 0x0D) {
    Logf("GetByte %s ---- %02x ------------------- %s", reason, b, marker);
  } else if (b == 0x0A) {
    Logf("GetByte %s ==== %02x =================== %s", reason, b, marker);
  } else if (b == 0x00) {
    Logf("GetByte %s .... %02x 0000000000000000000 %s", reason, b, marker);
  } else {
    Logf("GetByte %s ---- %02x     (%d. %q)", reason, b, b, std::string(CommandStrings[b]));
  }
}

void WireBytes::BeginConnection() {
  std::lock_guard<std::mutex> l(startsMu_);
  starts_.push_back(pushed_);
}

size_t WireBytes::SendUnless(const uint8_t* p, size_t n, const std::atomic<bool>& stop) {
  using namespace std::chrono_literals;
  size_t sent = 0;
  while (sent < n && !stop.load()) {
    size_t s = SendManyFor(p + sent, n - sent, 100ms);
    if (s == 0 && Closed()) break;
    sent += s;
  }
  std::lock_guard<std::mutex> l(startsMu_);
  pushed_ += sent;
  return sent;
}

std::optional<uint64_t> WireBytes::StartWithin(uint64_t consumed, size_t n) {
  std::lock_guard<std::mutex> l(startsMu_);
  while (!starts_.empty() && starts_.front() < consumed) starts_.pop_front();
  if (starts_.empty() || starts_.front() >= consumed + n) return std::nullopt;
  uint64_t at = starts_.front();
  starts_.pop_front();
  return at;
}

void WireBytes::Fed(uint64_t upTo) { fed_.store(upTo); }

void WireBytes::FrameOut() { framesOut_.fetch_add(1); }

void WireBytes::FrameHandled() { framesHandled_.fetch_add(1); }

bool WireBytes::AllHandled() {
  uint64_t pushed;
  {
    std::lock_guard<std::mutex> l(startsMu_);
    pushed = pushed_;
  }
  // A frame is counted out before the bytes it came from are counted fed.
  if (fed_.load() < pushed) return false;
  return framesHandled_.load() >= framesOut_.load();
}

std::shared_ptr<ActiveSerial> NewActiveSerial(const OpenSerialOptions& o) {
  // Every exit closes the wire first: the loop then sees an exit, not a lost
  // board, and prints no disconnect lines after the exit's own.
  static std::once_flag exitHook;
  std::call_once(exitHook, [] { core::AddExitHook(CloseActiveWire); });
  auto a = std::make_shared<ActiveSerial>();
  a->Options = o;
  a->In = std::make_shared<ToPico>(1024);
  a->Out = std::make_shared<WireBytes>(1024);
  // A wire that cannot start its loop is an unstartable wire.
  core::GoOrExit("active-serial", [a] {
    a->Loop();
    a->ended_.Close();
  });
  return a;
}

void ActiveSerial::StopQuietly() {
  stopped_ = true;
  StreamPtr s;
  {
    std::lock_guard<std::mutex> l(mu_);
    s = stream_;
  }
  if (s) s->Close();
}

bool ActiveSerial::WaitEnded(std::chrono::milliseconds limit) {
  ended_.RecvFor(limit);
  return ended_.Closed();
}

void ActiveSerial::Loop() {
  using namespace std::chrono_literals;
  bool wasOpen = false;
  bool everConnected = false;
  RefusalNotice refusals;
  std::chrono::steady_clock::time_point openedAt;
  // An exit that has begun ends the loop: it waits for nothing the loop would still do.
  const auto ending = [this] { return stopped_ || closedForExit || core::ExitStarted(); };
  for (;;) {
    if (ending()) return;
    auto opened = OpenSerial(Options);
    if (!opened.ok()) {
      const core::Error& err = opened.error();
      if (!wasOpen && core::StartsWith(Options.PortName, "exec:")) {
        RestoreSttyState();
        core::WriteAll(2, Format("cordel: failed to start %s: %v\n", Options.PortName, err));
        core::Exit(1);
      }
      if (!wasOpen && !RECONNECT && IsBusyError(err)) {
        RestoreSttyState();
        core::WriteAll(2, Format("cordel: serial device %s %s: %v\n", Options.PortName,
                                 BusyWords(Options.NonExclusive), err));
        core::Exit(1);
      }
      // Absent, the board may yet come: that wait is silent. A refusal that no
      // wait mends would leave the user waiting for ever without a clue.
      const auto now = std::chrono::steady_clock::now();
      if (auto refusal = refusals.Failed(Options.PortName, LastingOpenRefusal(err), now)) {
        core::WriteAll(2, Format("cordel: cannot open %s: %s (retrying%s)\n", Options.PortName, refusal->reason,
                                 refusal->hint.empty() ? "" : "; " + refusal->hint));
      }
      // Only a board that is gone makes us look at another device, so keys
      // never go to an unrelated one that merely failed to open.
      if (IsGoneError(err) && IsAcmName(Options.PortName)) {
        for (const auto& dev : ListAcmDevices()) {
          if (dev != Options.PortName) {
            Logf("ActiveSerial: switching port %s -> %s", Options.PortName, dev);
            Options.PortName = dev;
            break;
          }
        }
      }
      if (wasOpen) Logf("UsbClosed");
      std::this_thread::sleep_for(200ms);
      wasOpen = false;
      continue;
    }
    StreamPtr wire = opened.value();
    refusals.Opened();
    if (!wasOpen) Logf("UsbOpen");
    {
      std::lock_guard<std::mutex> l(mu_);
      stream_ = wire;
    }
    if (ending() || !setActiveWireCloser(wire)) {
      wire->Close();
      return;
    }

    auto readerDone = std::make_shared<core::Chan<int>>(1);
    // Set before the wire closes: a reader waiting for room in a full queue
    // (a main loop stuck on a board that stopped reading) lets go.
    auto closing = std::make_shared<std::atomic<bool>>(false);
    auto out = Out;
    out->BeginConnection();
    core::Error noReader = core::Go("wire-reader", [wire, out, readerDone, closing] {
      uint8_t buf[1024];
      for (;;) {
        auto n = wire->Read(buf, sizeof buf);
        if (!n.ok()) break;
        if (out->SendUnless(buf, n.value(), *closing) < n.value()) break;
      }
      readerDone->Close();
    });
    openedAt = std::chrono::steady_clock::now();
    if (noReader) {
      // The first connection is the wire's start; a later one is closed and
      // tried again at the failed-open pace, the board having gone nowhere.
      if (!everConnected) core::ExitNoTask(noReader);
      Logf("ActiveSerial: %v", noReader);
      readerDone->Close();
    } else {
      everConnected = true;
      const core::Bytes greeting = Greeting();
      (void)wire->Write(greeting.data(), greeting.size());
    }

    for (bool done = static_cast<bool>(noReader); !done;) {
      core::Select()
          .Recv<core::Bytes>(*In,
                             [&](std::optional<core::Bytes> msg) {
                               if (!msg) {
                                 done = true;
                                 return;
                               }
                               core::Bytes f = FrameMessage(*msg);
                               if (wire->Write(f.data(), f.size())) done = true;
                             })
          .Recv<int>(*readerDone, [&](std::optional<int>) { done = true; })
          .Wait();
    }

    {
      std::lock_guard<std::mutex> l(activeWireMu);
      if (activeWireCloser == wire) activeWireCloser.reset();
    }
    closing->store(true);
    wire->Close();
    readerDone->Recv();  // the reader has handed on every byte it read
    {
      std::lock_guard<std::mutex> l(mu_);
      stream_.reset();
    }
    if (ending()) return;
    if (RECONNECT || noReader) {
      wasOpen = true;
      // A wire that closes as soon as it opens is reopened at the failed-open pace.
      std::this_thread::sleep_until(openedAt + 200ms);
      continue;
    }
    for (int i = 0; i < 50 && Out->Len() > 0; ++i) std::this_thread::sleep_for(5ms);
    // What the board said before it went is the session's first: a shutdown among it ends the run with the
    // board's status, and its guest output is all written out. What the session answers goes nowhere now,
    // and must not hold it up once the queue to the board is full.
    while (!Out->AllHandled() && !ending()) {
      while (In->TryRecv()) {
      }
      std::this_thread::sleep_for(5ms);
    }
    if (ending()) return;
    std::this_thread::sleep_for(20ms);
    // The lost wire ends the run, unless another ending came first.
    core::ClaimEnd(core::Ender::Other);
    core::WriteAll(1, Format("\n[USB Disconnected: '%s']\n", Options.PortName));
    core::WriteAll(2, Format("USB Disconnected: %s\n", Options.PortName));
    RestoreSttyState();
    // An injected command or typed text that was still waiting did not complete.
    core::Exit(JUST_INJECT.empty() && JUST_TYPE.empty() ? 0 : 1);
  }
}

void RunDeframer(std::shared_ptr<WireBytes> out, std::shared_ptr<MessageChan> msgs) {
  Deframer deframer(kMaxFrame, FrameOverflow::DropLogged);
  const Deframer::OnFrame deliver = [&msgs, &out](core::Result<core::Bytes> msg) {
    if (!msg.ok()) {
      Logf("COBS decode err: %v", msg.error());
      return;
    }
    if (CORDEL_LOG_USB) Logf("_%d COBS IN: len=%d %x", ++cordelLogUsbSerial, msg.value().size(), msg.value());
    out->FrameOut();
    msgs->Send(std::move(msg.value()));
  };
  uint8_t buf[4096];
  uint64_t consumed = 0;
  for (;;) {
    size_t n = out->RecvMany(buf, sizeof buf, std::chrono::seconds(1));
    if (n == 0) {
      if (out->Drained()) return;
      continue;
    }
    size_t done = 0;
    while (auto start = out->StartWithin(consumed + done, n - done)) {
      size_t upto = static_cast<size_t>(*start - consumed);
      deframer.Feed(buf + done, upto - done, deliver);
      deframer.Reset();
      done = upto;
    }
    deframer.Feed(buf + done, n - done, deliver);
    consumed += n;
    out->Fed(consumed);
  }
}
