/*
 * Carries out calls to the board's verbs over a ToPico channel. A call registers a reply queue
 * under a fresh serial, sends the request and waits; HandleRodeRovResponse, run by whoever
 * receives the board's messages, finds the queue by serial and puts the reply in. Removing the
 * entry from rodeRovPending under rodeRovMu decides who finishes a call, the deliverer or the
 * caller whose wait ended. Ping and the RAM transfers are built on these calls, and the RAM
 * transfers send one chunk at a time, each waiting for the reply before it.
 */
#include "link/roderov.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/logging.h"
#include "link/message_types.h"

std::mutex rodeRovMu;
int32_t rodeRovSerial = 0;
std::unordered_map<int32_t, std::shared_ptr<RodeRovReplyQueue>> rodeRovPending;

namespace {

core::Bytes RpcMessage(const RpcRequest& req) {
  core::Bytes rec = EncodeRpcRequest(req);
  core::Bytes msg;
  msg.reserve(rec.size() + 1);
  msg.push_back(T_PICO_RPC);
  msg.insert(msg.end(), rec.begin(), rec.end());
  return msg;
}

// shownData, when given, stands in for req.Data in the traffic logs.
// The reply, or nullopt when the time ran out or the call was abandoned first.
std::optional<RpcResponse> AwaitReply(RodeRovReplyQueue& reply, std::chrono::nanoseconds timeout,
                                      const CallAbandoned& abandoned, bool* gaveUp) {
  // With nobody to ask, a single wait covers the whole time-out.
  if (!abandoned) return reply.RecvFor(timeout);
  // The deadline is fixed once, so the repeated short waits cannot stretch the time-out.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= left.zero()) return std::nullopt;
    // Waits at most one poll interval at a time: a 120 ms time-out becomes waits of about 50, 50
    // and 20 ms. The reply is looked for before the caller is asked, so one that has arrived wins
    // over giving up.
    if (auto r = reply.RecvFor(std::min<std::chrono::nanoseconds>(left, kCallAbandonedPoll))) return r;
    if (abandoned()) {
      *gaveUp = true;
      return std::nullopt;
    }
  }
}

std::pair<RpcResponse, core::Error> CallReq(ToPico& ch, RpcRequest req, std::chrono::nanoseconds timeout,
                                            const core::Bytes* shownData, const CallAbandoned& abandoned) {
  auto reply = std::make_shared<RodeRovReplyQueue>(1);
  int32_t serial;
  {
    std::lock_guard<std::mutex> l(rodeRovMu);
    // The detour through uint32_t makes the serial wrap from 2147483647 to -2147483648 instead of
    // overflowing a signed integer, which is undefined.
    rodeRovSerial = static_cast<int32_t>(static_cast<uint32_t>(rodeRovSerial) + 1);
    serial = rodeRovSerial;
    // The entry must exist before the request is sent; a quick reply would otherwise find no queue
    // and be dropped as unexpected.
    rodeRovPending[serial] = reply;
  }
  req.Serial = serial;
  if (shownData) {
    // The copy already has the new serial, so the logged message differs from the sent one only in
    // its data.
    RpcRequest shown = req;
    shown.Data = *shownData;
    WriteBytesShown(ch, RpcMessage(req), RpcMessage(shown));
  } else {
    WriteBytes(ch, RpcMessage(req));
  }

  bool gaveUp = false;
  if (auto r = AwaitReply(*reply, timeout, abandoned, &gaveUp)) return {std::move(*r), core::Error()};
  bool taken;
  {
    std::lock_guard<std::mutex> l(rodeRovMu);
    // Nothing erased means that HandleRodeRovResponse has already removed the entry.
    taken = rodeRovPending.erase(serial) == 0;
  }
  // A deliverer took the entry just as the time ran out: its reply is on the
  // way and nobody else will see or log it, so take it.
  if (taken) {
    // This wait has no time limit. It relies on HandleRodeRovResponse sending right after it takes
    // an entry, so no step that can return early may come between the two. A reply caught here
    // also overrides an abandoned call.
    if (auto r = reply->Recv()) return {std::move(*r), core::Error()};
  }
  RpcResponse fail;
  fail.Status = -1;
  if (gaveUp) return {fail, core::Errorf("%w: method=%s serial=%d", ErrCallAbandoned(), req.Method, serial)};
  return {fail, core::Errorf("RodeROV timeout: method=%s serial=%d", req.Method, serial)};
}

}  // namespace

// One shared object, created on first use, so it is ready even for code that runs during static
// initialisation.
const core::Error& ErrCallAbandoned() {
  static const core::Error e = core::Error::New("RodeROV call abandoned");
  return e;
}

std::pair<RpcResponse, core::Error> RodeRovCallReq(ToPico& ch, RpcRequest req, std::chrono::nanoseconds timeout,
                                                   const CallAbandoned& abandoned) {
  return CallReq(ch, std::move(req), timeout, nullptr, abandoned);
}

std::pair<RpcResponse, core::Error> RodeRovCallReqShown(ToPico& ch, RpcRequest req, const core::Bytes& shownData,
                                                        std::chrono::nanoseconds timeout) {
  return CallReq(ch, std::move(req), timeout, &shownData, {});
}

std::pair<RpcResponse, core::Error> RodeRovCall(ToPico& ch, std::string method, core::Bytes data,
                                                std::chrono::nanoseconds timeout, const CallAbandoned& abandoned) {
  RpcRequest req;
  req.Method = std::move(method);
  req.Data = std::move(data);
  return RodeRovCallReq(ch, std::move(req), timeout, abandoned);
}

void HandleRodeRovResponse(std::span<const uint8_t> payload) {
  RpcResponse resp = DecodeRpcResponse(payload);
  std::shared_ptr<RodeRovReplyQueue> q;
  {
    std::lock_guard<std::mutex> l(rodeRovMu);
    auto it = rodeRovPending.find(resp.Serial);
    if (it != rodeRovPending.end()) {
      // Taking the queue and erasing the entry under one lock lets a serial be answered once; a
      // late or duplicate reply finds nothing and is only logged.
      q = std::move(it->second);
      rodeRovPending.erase(it);
    }
  }
  if (!q) {
    Logf("RodeROV: unexpected response serial=%d", resp.Serial);
    return;
  }
  // Sent outside the lock. The local reference keeps the queue alive even if the caller wakes and
  // drops its own before this returns.
  q->TrySend(std::move(resp));
}

core::Error RodeRovPing(ToPico& ch, uint32_t value, std::chrono::nanoseconds timeout) {
  // Lowest byte first: 0x11223344 travels as 44 33 22 11, and the reply is put together the same
  // way.
  core::Bytes data = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                      static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
  auto [resp, err] = RodeRovCall(ch, kVerbPing, std::move(data), timeout);
  if (err) return err;
  if (resp.Status != 0) return core::Errorf("RodeROV ping: status=%d message=%s", resp.Status, resp.Message);
  const core::Bytes& d = resp.Data;
  // Bytes after the fourth are ignored.
  if (d.size() < 4) return core::Errorf("RodeROV ping: response data too short (%d bytes)", d.size());
  uint32_t got = static_cast<uint32_t>(d[0]) | static_cast<uint32_t>(d[1]) << 8 |
                 static_cast<uint32_t>(d[2]) << 16 | static_cast<uint32_t>(d[3]) << 24;
  if (got != value) return core::Errorf("RodeROV ping: expected %d, got %d", value, got);
  return core::Error();
}

namespace {

// A call error goes first, because the response then has only the placeholder status -1. The
// offset is padded to four hex digits, and larger ones print in full.
core::Error chunkFailure(int32_t addr, const RpcResponse& resp, const core::Error& err) {
  if (err) return core::Errorf("FAIL at offset 0x%04X: %w", addr, err);
  return core::Errorf("FAIL at offset 0x%04X: status=%d %s", addr, resp.Status, resp.Message);
}

// What fetchRamRange reserves up front at most; the rest grows as replies come.
constexpr int32_t kFetchReserveMax = 1 << 20;

}  // namespace

core::Result<core::Bytes> fetchRamRange(ToPico& ch, int32_t offset, int32_t length,
                                        std::chrono::nanoseconds chunkTimeout, const CallAbandoned& abandoned) {
  core::Bytes out;
  // A zero or negative length succeeds with no bytes and without asking the board.
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(std::min(length, kFetchReserveMax)));
  // The counters have 64 bits because a reply may be longer than asked, which can take remaining
  // below zero and addr past the 32-bit range.
  int64_t addr = offset;
  int64_t remaining = length;
  while (remaining > 0) {
    // A fast board answers each chunk before the wait asks: ask between them too.
    if (abandoned && abandoned()) {
      return core::Errorf("FAIL at offset 0x%04X: %w", static_cast<int32_t>(addr), ErrCallAbandoned());
    }
    RpcRequest req;
    req.Method = kVerbGetRam;
    req.Offset = static_cast<int32_t>(addr);
    req.Length = static_cast<int32_t>(std::min<int64_t>(remaining, kRamChunkSize));
    auto [resp, err] = RodeRovCallReq(ch, std::move(req), chunkTimeout, abandoned);
    // A failed chunk discards what earlier chunks brought; the caller gets only the error.
    if (err || resp.Status != 0) return chunkFailure(static_cast<int32_t>(addr), resp, err);
    // An empty reply ends the read with what has come so far. Without this the same offset would
    // be requested forever.
    if (resp.Data.empty()) break;
    out.insert(out.end(), resp.Data.begin(), resp.Data.end());
    // Advances by what came, not by what was asked: 100 bytes for a request of 256 make the next
    // request start 100 further on.
    addr += static_cast<int64_t>(resp.Data.size());
    remaining -= static_cast<int64_t>(resp.Data.size());
  }
  return out;
}

core::Error WriteRamRange(ToPico& ch, int32_t offset, std::span<const uint8_t> data,
                          std::chrono::nanoseconds chunkTimeout) {
  int64_t addr = offset;
  for (size_t pos = 0; pos < data.size();) {
    // 600 bytes go out as chunks of 256, 256 and 88. Empty data sends nothing and succeeds.
    size_t n = std::min(data.size() - pos, static_cast<size_t>(kRamChunkSize));
    RpcRequest req;
    req.Method = kVerbPutRam;
    req.Offset = static_cast<int32_t>(addr);
    req.Data.assign(data.begin() + static_cast<std::ptrdiff_t>(pos),
                    data.begin() + static_cast<std::ptrdiff_t>(pos + n));
    auto [resp, err] = RodeRovCallReq(ch, std::move(req), chunkTimeout);
    if (err || resp.Status != 0) return chunkFailure(static_cast<int32_t>(addr), resp, err);
    pos += n;
    addr += static_cast<int64_t>(n);
  }
  return core::Error();
}

namespace {

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement is not scanned again. from must
  // not be empty, since it would match at every position and the loop would not end.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

}  // namespace

// The innermost call runs first. A backslash cannot itself be escaped: two backslashes followed by
// n become one backslash and a line feed.
std::string UnescapeTypeText(const std::string& text) {
  return ReplaceAll(ReplaceAll(ReplaceAll(text, "\\r", "\r"), "\\n", "\n"), "\\t", "\t");
}

std::pair<int32_t, int32_t> CpsToTicks(double cps) {
  if (!(cps > 0)) cps = kFallbackCps;  // NaN fails the test too
  // The total is the ticks per character at 50 ticks a second, so 5 characters per second give 10.
  // The lower bound of 2 leaves at least one tick for each half, and the upper bound keeps the
  // cast in range when a tiny speed makes the quotient huge or infinite.
  double total = std::clamp(std::round(50 / cps), 2.0, 60000.0);
  int32_t t = static_cast<int32_t>(total);
  int32_t down = t / 2;
  // An odd tick goes to the key-up half: 20 characters per second give 2.5, rounded to 3, so 1
  // down and 2 up.
  return {down, t - down};
}
