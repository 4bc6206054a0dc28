/*
 * Carries one-shot calls over a serial stream and follows the board through a restart. An opened
 * stream is greeted, then a writer task frames what is put in the queue while a reader task hands
 * RPC replies to HandleRodeRovResponse, where waiting calls pick them up. For a restart, the
 * device is pinned to a stable name and its identity noted before the stream is released, then the
 * node is watched for a change. The global WIRE ties the steps together: it may be rewritten on
 * the way, and the next justConnect opens whatever it then holds.
 */
#include "maintenance/connect_kit.h"

#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <thread>
#include <vector>

#include "core/exit.h"
#include "core/strings.h"
#include "core/task.h"
#include "base/logging.h"
#include "link/message_types.h"
#include "base/options.h"
#include "link/roderov.h"
#include "base/test_seams.h"
#include "link/wire_serial.h"

ConnectKitTimings connectKitTimings;

namespace {

// Built anew at each call because serialDevDir can be changed. The final slash matters: callers
// use the result both as a prefix test and as the start of a glob pattern.
std::string ByIdDir() { return serialDevDir + "/serial/by-id/"; }

bool IsTransportName(const std::string& w) {
  return core::StartsWith(w, "exec:") || core::StartsWith(w, "tcp://") || core::StartsWith(w, "unix://");
}

std::optional<std::string> Resolved(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

// Runs until a read fails, which is its only way out. Damaged frames, empty frames and other
// message types are dropped without a word, so a lost reply shows up as the caller's time-out.
void ReaderLoop(StreamPtr stream) {
  uint8_t buf[1024];
  Deframer deframer(kMaxFrame, FrameOverflow::DropSilent);
  const Deframer::OnFrame deliver = [](core::Result<core::Bytes> msg) {
    if (msg.ok() && !msg.value().empty() && msg.value()[0] == T_PICO_RPC) {
      HandleRodeRovResponse(std::span<const uint8_t>(msg.value()).subspan(1));
    }
  };
  for (;;) {
    auto n = stream->Read(buf, sizeof buf);
    if (!n.ok()) return;
    deframer.Feed(buf, n.value(), deliver);
  }
}

}  // namespace


JustConnection startJustConnection(StreamPtr stream, const std::string& tag) {
  // The greeting is written here, before the writer task exists, so no queued message can get
  // ahead of it.
  const core::Bytes greeting = Greeting();
  (void)stream->Write(greeting.data(), greeting.size());

  auto q = std::make_shared<ToPico>(kJustQueueCapacity);
  // A one-shot mode is nothing without both: it fails as one that cannot start.
  core::GoOrExit(tag + "-writer", [stream, q] {
    while (auto msg = q->Recv()) {
      core::Bytes f = FrameMessage(*msg);
      (void)stream->Write(f.data(), f.size());
    }
  });
  core::GoOrExit(tag + "-reader", [stream] { ReaderLoop(stream); });

  // The flag is shared by copies of the disconnect function, and exchange lets just one caller
  // through even when two release at once.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto disconnect = [stream, q, tag, released] {
    if (released->exchange(true)) return;
    // The queue is closed first, so nothing more is accepted while the stream may take up to
    // closeLimit to close.
    q->Close();
    if (!CloseWithin(stream, connectKitTimings.closeLimit)) {
      Logf("%s: closing the serial port timed out; continuing", tag);
    }
  };
  return JustConnection{q, disconnect};
}

JustConnection justConnect(const std::string& tag) {
  OpenSerialOptions o = SerialOptionsTemplate();
  o.PortName = WIRE;
  o.BaudRate = BAUD;
  o.NonExclusive = NONEXCLUSIVE;
  core::Error last;
  StreamPtr stream;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    auto opened = OpenSerial(o);
    if (opened.ok()) {
      stream = opened.value();
      break;
    }
    last = opened.error();
    // A port held by another program is not retried: the program says who is in the way and ends,
    // while other failures get three attempts.
    if (IsBusyError(last)) {
      core::WriteAll(2, Format("%s: %s %s: %v\n", tag, WIRE, BusyWords(o.NonExclusive), last));
      core::Exit(1);
    }
    Logf("%s: open attempt %d failed: %v", tag, attempt, last);
    std::this_thread::sleep_for(connectKitTimings.retryWait);
  }
  if (!stream) {
    core::WriteAll(2, Format("%s: cannot open %s after 3 attempts: %v\n", tag, WIRE, last));
    core::Exit(1);
  }
  JustConnection c = startJustConnection(stream, tag);
  std::this_thread::sleep_for(connectKitTimings.settle);
  return c;
}

// stat follows symbolic links, so for a by-id link this is the identity of the device node behind
// it.
std::optional<FileIdentity> fileIdentity(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

void pinWireToById() {
  const std::string dir = ByIdDir();
  if (core::StartsWith(WIRE, dir)) return;
  auto target = Resolved(WIRE);
  if (!target) return;
  glob_t g{};
  std::string pattern = dir + "*";
  if (::glob(pattern.c_str(), 0, nullptr, &g) != 0) {
    globfree(&g);
    return;
  }
  std::vector<std::string> links(g.gl_pathv, g.gl_pathv + g.gl_pathc);
  globfree(&g);
  // One device can have several links. Byte order makes the choice the same each time, whereas
  // glob sorts by the locale.
  std::sort(links.begin(), links.end());
  for (const auto& link : links) {
    // target holds a value here, so a dangling link, which resolves to nothing, can never match.
    if (Resolved(link) == target) {
      WIRE = link;
      return;
    }
  }
}

bool waitForDeviceReplaced(const std::string& path, std::optional<FileIdentity> earlier,
                           std::chrono::milliseconds limit) {
  const auto& t = connectKitTimings;
  if (!earlier) {
    std::this_thread::sleep_for(t.noInfoWait);
    return true;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A new node may get the old inode number, so having been absent at one look is proof enough
  // once the path is back. A node that stays away until the deadline gives false.
  bool wasGone = false;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = fileIdentity(path);
    if (t.looked) t.looked(now.has_value());
    if (!now) {
      wasGone = true;
    } else if (wasGone || now->dev != earlier->dev || now->ino != earlier->ino) {
      std::this_thread::sleep_for(t.afterReplaced);
      return true;
    }
    std::this_thread::sleep_for(t.pollEvery);
  }
  return false;
}

void reconnectWireAfterReboot(const std::string& tag, const std::function<void()>& disconnect) {
  // Pinning has to come while the device is still present, since the path must resolve to be
  // matched with a link. The identity is likewise taken before the release, to have the old node
  // to compare with.
  pinWireToById();
  auto before = fileIdentity(WIRE);
  disconnect();
  std::this_thread::sleep_for(connectKitTimings.afterRelease);
  if (!waitForDeviceReplaced(WIRE, before, connectKitTimings.replacedLimit)) {
    Logf("%s: the device node did not change within 8 s (fast reset?); reopening anyway", tag);
  }
  // A network or exec wire is not a device node: never trade it for a local one.
  if (!fileIdentity(WIRE) && !core::StartsWith(WIRE, ByIdDir()) && !IsTransportName(WIRE)) {
    auto devs = ListAcmDevices();
    // With two or more candidates there is no telling which is the board, so WIRE stays as it was.
    if (devs.size() == 1) WIRE = devs[0];
  }
}

std::chrono::milliseconds oneShotReplyTimeout(std::chrono::milliseconds shipped) { return TestReplyTimeout(shipped); }

bool reportCallFailure(const std::string& tag, const RpcResponse& resp, const core::Error& err) {
  // The error is looked at first, since after a failed call the response is not the board's
  // answer.
  if (err) {
    core::WriteAll(2, Format("%s: FAIL: %v\n", tag, err));
    return true;
  }
  if (resp.Status != 0) {
    core::WriteAll(2, Format("%s: FAIL: status=%d %s\n", tag, resp.Status, resp.Message));
    return true;
  }
  return false;
}
