/*
 * Checks remote calls to a board, and the ping, RAM transfers and tick conversion beside them,
 * with threads playing the board. A call under test puts an encoded request on a ToPico channel;
 * FakeBoard's thread decodes it, asks its answer callback and passes the encoded reply to
 * HandleRodeRovResponse, which finds the waiting caller by serial. RamBoard puts a 64 KiB memory
 * image behind that callback. Waiting calls sit in the global rodeRovPending under rodeRovMu,
 * which some tests look into directly. Stop closes the channel and joins the thread, after which
 * the recorded requests no longer change.
 */
#include "link/roderov.h"
#include "base/testing/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/options.h"
#include "core/log.h"
#include "core/testing/wait.h"

namespace {

using core::Bytes;
using std::chrono::milliseconds;

constexpr milliseconds kShort(50);

// A board on the other end of a ToPico channel: it answers each request with
// what answer() returns (nothing: no reply) and keeps every request it saw.
class FakeBoard {
 public:
  using Answer = std::function<std::optional<RpcResponse>(const RpcRequest&)>;
  // The thread starts in the body, after the members it uses are built. It runs until ch is closed
  // and empty.
  explicit FakeBoard(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] {
      while (auto msg = ch.Recv()) {
        ASSERT_FALSE(msg->empty());
        ASSERT_EQ((*msg)[0], 0xB5);
        RpcRequest req = DecodeRpcRequest(std::span(*msg).subspan(1));
        {
          // Recorded before the answer goes out, so a caller that has its reply already finds its
          // request in Requests(), even without Stop. The lock is released before answer_ runs.
          std::lock_guard<std::mutex> l(mu_);
          requests_.push_back(req);
        }
        if (auto resp = answer_(req)) {
          // Replies are matched by serial, so the callback's own value is overwritten and answers
          // need not set one.
          resp->Serial = req.Serial;
          HandleRodeRovResponse(EncodeRpcResponse(*resp));
        }
      }
    });
  }
  // Destroying a joinable std::thread ends the program, so the join must also happen when a failed
  // ASSERT leaves a test early.
  ~FakeBoard() { Stop(); }
  // Waits until every queued request was answered.
  void Stop() {
    ch.Close();
    if (thread_.joinable()) thread_.join();
  }
  std::vector<RpcRequest> Requests() {
    std::lock_guard<std::mutex> l(mu_);
    return requests_;
  }

  ToPico ch{1024};

 private:
  Answer answer_;
  std::mutex mu_;
  std::vector<RpcRequest> requests_;
  std::thread thread_;
};

bool Pending(int32_t serial) {
  std::lock_guard<std::mutex> l(rodeRovMu);
  return rodeRovPending.count(serial) != 0;
}

RpcResponse WithData(Bytes d, int32_t status = 0, std::string msg = "") {
  RpcResponse r;
  r.Data = std::move(d);
  r.Status = status;
  r.Message = std::move(msg);
  return r;
}

TEST(RodeRov, CallSendsRecordAndReturnsReply) {
  FakeBoard board([](const RpcRequest& q) {
    RpcResponse r = WithData(q.Data, 4, "nope");
    r.Size = q.Length;
    return r;
  });
  RpcRequest req;
  req.Method = "get-status";
  req.Serial = 424242;  // replaced
  req.Length = 3;
  req.Data = {1, 2};
  auto [resp, err] = RodeRovCallReq(board.ch, req, std::chrono::seconds(5));
  board.Stop();
  ASSERT_TRUE(err.ok()) << err.Message();
  ASSERT_EQ(board.Requests().size(), 1u);
  RpcRequest sent = board.Requests()[0];
  EXPECT_NE(sent.Serial, 424242);
  EXPECT_EQ(resp.Serial, sent.Serial);
  // A board failure is a Status, not an error.
  EXPECT_EQ(resp.Status, 4);
  EXPECT_EQ(resp.Message, "nope");
  EXPECT_EQ(resp.Data, (Bytes{1, 2}));
  EXPECT_EQ(resp.Size, 3);
  // With the issued serial copied in, comparing whole records shows that the call changed nothing
  // else in the request.
  req.Serial = sent.Serial;
  EXPECT_EQ(sent, req);
  EXPECT_FALSE(Pending(sent.Serial));
}

TEST(RodeRov, ConcurrentCallsEachGetTheirOwnReply) {
  constexpr int kCalls = 8;
  // The board holds the requests until all have come, then answers in reverse.
  ToPico ch(1024);
  std::thread board([&] {
    std::vector<RpcRequest> got;
    while (got.size() < kCalls) {
      auto msg = ch.Recv();
      ASSERT_TRUE(msg);
      got.push_back(DecodeRpcRequest(std::span(*msg).subspan(1)));
    }
    std::reverse(got.begin(), got.end());
    for (const auto& q : got) {
      RpcResponse r = WithData(q.Data);
      r.Serial = q.Serial;
      HandleRodeRovResponse(EncodeRpcResponse(r));
    }
  });
  std::vector<std::thread> callers;
  std::vector<int32_t> serials(kCalls);
  std::vector<std::string> failures(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      // The call's index is its payload, so a reply handed to the wrong caller shows as different
      // data.
      Bytes mine = {static_cast<uint8_t>(i), 0xA5};
      auto [resp, err] = RodeRovCall(ch, "ping", mine, std::chrono::seconds(10));
      if (err) failures[i] = err.Message();
      else if (resp.Data != mine) failures[i] = core::Format("call %d got %x", i, resp.Data);
      serials[i] = resp.Serial;
    });
  }
  for (auto& t : callers) t.join();
  board.join();
  for (const auto& f : failures) EXPECT_EQ(f, "");
  std::sort(serials.begin(), serials.end());
  // Sorted, the eight serials must run without a gap or repeat, such as 40 to 47. A call made
  // elsewhere at the same time would break this.
  for (int i = 1; i < kCalls; ++i) EXPECT_EQ(serials[i], serials[0] + i);
}

TEST(RodeRov, TimeoutThenLateReplyIsOnlyLogged) {
  LogCapture log;
  FakeBoard board([](const RpcRequest&) { return std::nullopt; });
  RpcRequest req;
  req.Method = "inject";
  req.Data = {'x'};
  auto t0 = std::chrono::steady_clock::now();
  auto [resp, err] = RodeRovCallReq(board.ch, req, kShort);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, kShort);
  board.Stop();
  ASSERT_EQ(board.Requests().size(), 1u);
  int32_t serial = board.Requests()[0].Serial;
  EXPECT_EQ(err.Message(), core::Format("RodeROV timeout: method=inject serial=%d", serial));
  RpcResponse want;
  want.Status = -1;
  EXPECT_EQ(resp, want);
  EXPECT_FALSE(Pending(serial));

  // The entry is gone by now, so the reply has no caller and leaves one log line. ElementsAre
  // allows no other, which also shows that the time-out itself logged nothing.
  RpcResponse late = WithData({1});
  late.Serial = serial;
  HandleRodeRovResponse(EncodeRpcResponse(late));
  EXPECT_THAT(log.Lines(),
              testing::ElementsAre(core::Format("RodeROV: unexpected response serial=%d", serial)));
}

TEST(RodeRov, UnexpectedSerialsAreLogged) {
  // The third payload is tag 0x11 (field 2, number) and five groups that join to 0xFFFFFFF9, which
  // is -7 as a signed 32-bit number. The first two carry no serial, so it reads as 0.
  struct Case {
    const char* name;
    Bytes payload;
    const char* want;
  } cases[] = {
      {"serial 0 (left out of the record)", {0x00}, "RodeROV: unexpected response serial=0"},
      {"empty payload", {}, "RodeROV: unexpected response serial=0"},
      {"never issued", {0x11, 0xF9, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}, "RodeROV: unexpected response serial=-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    HandleRodeRovResponse(c.payload);
    EXPECT_THAT(log.Lines(), testing::ElementsAre(c.want));
  }
}

// A deliverer that takes the entry out just as the time runs out still gets
// its reply to the caller (nobody else would see or log it). The test plays
// the deliverer, holding the lock across the caller's deadline.
TEST(RodeRov, ReplyTakenAtTheDeadlineIsDelivered) {
  LogCapture log;
  FakeBoard board([](const RpcRequest&) { return std::nullopt; });
  std::pair<RpcResponse, core::Error> result;
  // Long enough that the test takes the entry before the caller gives up.
  const milliseconds timeout(300);
  std::thread caller([&] { result = RodeRovCall(board.ch, "get-status", {}, timeout); });
  // FAIL returns from the test, so the caller must be joined first; its call ends by time-out at
  // the latest.
  if (!core::testing::WaitFor([&] { return !board.Requests().empty(); })) {
    caller.join();
    FAIL() << "the request never reached the board";
  }
  // The caller's wait began about when the board saw the request; the margin covers the rest.
  const auto pastDeadline = std::chrono::steady_clock::now() + timeout + milliseconds(100);
  int32_t serial = board.Requests()[0].Serial;
  std::shared_ptr<RodeRovReplyQueue> q;
  {
    std::lock_guard<std::mutex> l(rodeRovMu);
    auto it = rodeRovPending.find(serial);
    ASSERT_NE(it, rodeRovPending.end());
    // The copied shared_ptr keeps the queue alive after the entry is erased.
    q = it->second;
    rodeRovPending.erase(it);
    // The caller's wait runs out at 300 ms, but the lock is held until about 400 ms. The caller
    // thus cannot take its entry out itself and finds it gone when it gets the lock.
    std::this_thread::sleep_until(pastDeadline);
  }
  // Gives the caller time to get the lock and see the missing entry, so that the reply comes after
  // that.
  std::this_thread::sleep_for(milliseconds(20));
  RpcResponse reply = WithData({7});
  reply.Serial = serial;
  q->TrySend(reply);
  caller.join();
  board.Stop();
  EXPECT_TRUE(result.second.ok()) << result.second.Message();
  EXPECT_EQ(result.first, reply);
  EXPECT_THAT(log.Lines(), testing::IsEmpty());
}

TEST(RodeRov, Ping) {
  // Sent low byte first, as 78 56 34 12. The four bytes differ, so a swapped order would show.
  constexpr uint32_t kValue = 0x12345678;
  // A reply needs at least four bytes, and only the first four count. The board-failure row echoes
  // the right data and must still fail. Values print unsigned, so 0xFFFFFFFE shows as 4294967294,
  // not -2.
  struct Case {
    const char* name;
    uint32_t value;
    std::optional<RpcResponse> reply;
    std::string want;  // empty: success
  } cases[] = {
      {"echo", kValue, WithData({0x78, 0x56, 0x34, 0x12}), ""},
      {"extra bytes ignored", kValue, WithData({0x78, 0x56, 0x34, 0x12, 0x99}), ""},
      {"too short", kValue, WithData({0x78, 0x56, 0x34}), "RodeROV ping: response data too short (3 bytes)"},
      {"empty", kValue, WithData({}), "RodeROV ping: response data too short (0 bytes)"},
      {"mismatch, unsigned", 0xFFFFFFFE, WithData({1, 0, 0, 0}), "RodeROV ping: expected 4294967294, got 1"},
      {"board failure", kValue, WithData({0x78, 0x56, 0x34, 0x12}, 2, "busy"), "RodeROV ping: status=2 message=busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBoard board([&](const RpcRequest&) { return c.reply; });
    core::Error err = RodeRovPing(board.ch, c.value);
    board.Stop();
    EXPECT_EQ(err.Message(), c.want);
    ASSERT_EQ(board.Requests().size(), 1u);
    RpcRequest sent = board.Requests()[0];
    EXPECT_EQ(sent.Method, "ping");
    EXPECT_EQ(sent.Data, (Bytes{static_cast<uint8_t>(c.value), static_cast<uint8_t>(c.value >> 8),
                                static_cast<uint8_t>(c.value >> 16), static_cast<uint8_t>(c.value >> 24)}));
  }
}

TEST(RodeRov, PingTimeoutIsReturnedUnchanged) {
  FakeBoard board([](const RpcRequest&) { return std::nullopt; });
  core::Error err = RodeRovPing(board.ch, 1, kShort);
  board.Stop();
  ASSERT_EQ(board.Requests().size(), 1u);
  EXPECT_EQ(err.Message(), core::Format("RodeROV timeout: method=ping serial=%d", board.Requests()[0].Serial));
}

// A board with 64 KiB of RAM serving get-ram and put-ram; hooks may change a reply.
struct RamBoard {
  // The order of the members matters: board comes last, so its thread starts when image, hook and
  // calls exist and is joined before they are destroyed.
  Bytes image = Bytes(65536);
  // Returning nothing lets the board serve the request as usual. A Status of -99 means no reply at
  // all, and any other record is sent in place of the usual answer. Set it before the first
  // request, since the board thread reads it without a lock.
  std::function<std::optional<RpcResponse>(const RpcRequest&, int call)> hook;
  int calls = 0;
  FakeBoard board{[this](const RpcRequest& q) -> std::optional<RpcResponse> {
    int call = calls++;
    if (hook) {
      if (auto r = hook(q, call)) return r->Status == -99 ? std::nullopt : r;
    }
    RpcResponse r;
    if (q.Method == "get-ram") {
      // Both ends are clamped to the image, so a read over the top comes back short: 256 bytes at
      // 0xFF80 give 128, and 0x10000 gives none. A negative offset turns into a huge unsigned one
      // and also gives none.
      size_t from = std::min<size_t>(static_cast<uint32_t>(q.Offset), image.size());
      size_t to = std::min<size_t>(from + static_cast<uint32_t>(q.Length), image.size());
      r.Data.assign(image.begin() + from, image.begin() + to);
    } else if (q.Method == "put-ram") {
      std::copy(q.Data.begin(), q.Data.end(), image.begin() + q.Offset);
    } else {
      r.Status = 1;
    }
    return r;
  }};
  RamBoard() {
    std::mt19937 rng(99);
    for (auto& b : image) b = static_cast<uint8_t>(rng());
  }
  // (offset, length, data size) of each request.
  std::vector<std::tuple<int32_t, int32_t, size_t>> Calls() {
    std::vector<std::tuple<int32_t, int32_t, size_t>> out;
    for (const auto& q : board.Requests()) out.emplace_back(q.Offset, q.Length, q.Data.size());
    return out;
  }
};

// A hook answer that sends no reply at all.
RpcResponse NoReply() {
  RpcResponse r;
  r.Status = -99;
  return r;
}

TEST(RodeRov, FetchWholeRamImage) {
  RamBoard ram;
  auto got = fetchRamRange(ram.board.ch, 0, 65536);
  ram.board.Stop();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(*got == ram.image);
  // 65536 / 256 = 256 requests: the fetch stops at the full length without asking for a closing
  // empty chunk.
  EXPECT_EQ(ram.Calls().size(), 256u);
}

TEST(RodeRov, FetchRamRangeChunks) {
  using Calls = std::vector<std::tuple<int32_t, int32_t, size_t>>;
  using Hook = std::function<std::optional<RpcResponse>(const RpcRequest&, int)>;
  // Chunks hold at most 256 bytes, so 600 splits into 256 + 256 + 88. An empty reply ends the
  // fetch without error: from 0xFF80 the first chunk brings 128 bytes, the next request at 0x10000
  // gets none, and the 128 are the result. A failed or unanswered chunk fails the whole fetch
  // instead, and lengths of 0 or less send nothing.
  struct Case {
    const char* name;
    int32_t offset, length;
    Hook hook;
    Calls calls;
    size_t gotFrom, gotLen;  // the expected result: image[gotFrom, gotFrom+gotLen)
    std::string err;         // "%d" stands for the serial of the failing call
  } cases[] = {
      {"600 bytes", 0x1000, 600, nullptr, {{0x1000, 256, 0}, {0x1100, 256, 0}, {0x1200, 88, 0}}, 0x1000, 600, ""},
      {"empty second reply ends early", 0x1000, 600,
       [](const RpcRequest&, int call) -> std::optional<RpcResponse> {
         if (call == 1) return RpcResponse{};
         return std::nullopt;
       },
       {{0x1000, 256, 0}, {0x1100, 256, 0}}, 0x1000, 256, ""},
      {"board runs out at the top of RAM", 0xFF80, 600, nullptr, {{0xFF80, 256, 0}, {0x10000, 256, 0}}, 0xFF80, 128,
       ""},
      {"failure on the second chunk", 0x1000, 600,
       [](const RpcRequest&, int call) -> std::optional<RpcResponse> {
         if (call == 1) return WithData({1, 2, 3}, 3, "bad addr");
         return std::nullopt;
       },
       {{0x1000, 256, 0}, {0x1100, 256, 0}}, 0, 0, "FAIL at offset 0x1100: status=3 bad addr"},
      {"time-out on the second chunk", 0x20, 300,
       [](const RpcRequest&, int call) -> std::optional<RpcResponse> {
         if (call == 1) return NoReply();
         return std::nullopt;
       },
       {{0x20, 256, 0}, {0x120, 44, 0}}, 0, 0, "FAIL at offset 0x0120: RodeROV timeout: method=get-ram serial=%d"},
      {"zero length", 0x1000, 0, nullptr, {}, 0, 0, ""},
      {"negative length", 0x1000, -5, nullptr, {}, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RamBoard ram;
    ram.hook = c.hook;
    auto got = fetchRamRange(ram.board.ch, c.offset, c.length, kShort);
    ram.board.Stop();
    EXPECT_EQ(ram.Calls(), c.calls);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok());
      std::string want = c.err;
      // Serials are handed out during the run, so the row's placeholder is filled with that of the
      // last request, the one that failed.
      if (auto at = want.find("%d"); at != std::string::npos) {
        want.replace(at, 2, std::to_string(ram.board.Requests().back().Serial));
      }
      EXPECT_EQ(got.error().Message(), want);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == Bytes(ram.image.begin() + c.gotFrom, ram.image.begin() + c.gotFrom + c.gotLen));
  }
}

// Given up while the board is silent, or between chunks of a board that
// answers at once: no further chunk is asked for, nothing is left waiting.
TEST(RodeRov, AnAbandonedFetchStopsAtItsNextWait) {
  struct Case {
    const char* name;
    bool silentThird;
  };
  for (const Case& c : {Case{"between chunks", false}, Case{"while waiting", true}}) {
    SCOPED_TRACE(c.name);
    RamBoard ram;
    if (c.silentThird) {
      ram.hook = [](const RpcRequest&, int call) -> std::optional<RpcResponse> {
        if (call == 2) return NoReply();
        return std::nullopt;
      };
    }
    // Turns true when the board has recorded the third request. FakeBoard does that before
    // answering, so it holds by the time the third reply is in.
    auto abandoned = [&] { return ram.board.Requests().size() >= 3; };
    // With 60 s to wait per call, a time-out cannot be what ends the fetch.
    auto got = fetchRamRange(ram.board.ch, 0, 65536, std::chrono::seconds(60), abandoned);
    ram.board.Stop();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(ErrCallAbandoned())) << got.error().Message();
    EXPECT_EQ(ram.Calls().size(), 3u);
    std::lock_guard<std::mutex> l(rodeRovMu);
    EXPECT_TRUE(rodeRovPending.empty());
  }
}

TEST(RodeRov, FetchKeepsLongerRepliesWhole) {
  RamBoard ram;
  ram.hook = [](const RpcRequest& q, int) -> std::optional<RpcResponse> {
    // Filled with the high byte of the offset to tell the chunks apart: 0x03 for 0x300, 0x04 for
    // 0x40A.
    return WithData(Bytes(static_cast<size_t>(q.Length) + 10, static_cast<uint8_t>(q.Offset >> 8)));
  };
  auto got = fetchRamRange(ram.board.ch, 0x300, 300);
  ram.board.Stop();
  ASSERT_TRUE(got.ok());
  // 266 bytes came for the first 256, so the second asks for the last 34 from 0x40A.
  using Calls = std::vector<std::tuple<int32_t, int32_t, size_t>>;
  EXPECT_EQ(ram.Calls(), (Calls{{0x300, 256, 0}, {0x40A, 34, 0}}));
  Bytes want(266, 0x03);
  // The second reply brings 34 + 10 = 44 bytes. All are kept, so the result is 310 bytes long
  // though 300 were asked for.
  want.insert(want.end(), 44, 0x04);
  EXPECT_EQ(*got, want);
}

TEST(RodeRov, WriteRamRange) {
  Bytes data(257);
  // As 7 is odd, the first 256 bytes all differ, so a byte put in the wrong place shows.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  using Calls = std::vector<std::tuple<int32_t, int32_t, size_t>>;
  using Hook = std::function<std::optional<RpcResponse>(const RpcRequest&, int)>;
  // Put requests carry their byte count in Data and leave Length at 0. A failure stops the write
  // but undoes nothing: in the second row the first 256 bytes stay in the image.
  struct Case {
    const char* name;
    Bytes data;
    Hook hook;
    Calls calls;
    size_t written;  // bytes of data that reach the image
    std::string err;
  } cases[] = {
      {"257 bytes in two chunks", data, nullptr, {{0x2000, 0, 256}, {0x2100, 0, 1}}, 257, ""},
      {"failure on the second chunk", data,
       [](const RpcRequest&, int call) -> std::optional<RpcResponse> {
         if (call == 1) return WithData({}, 5, "write protected");
         return std::nullopt;
       },
       {{0x2000, 0, 256}, {0x2100, 0, 1}}, 256, "FAIL at offset 0x2100: status=5 write protected"},
      {"empty data", {}, nullptr, {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RamBoard ram;
    ram.hook = c.hook;
    Bytes before = ram.image;
    core::Error err = WriteRamRange(ram.board.ch, 0x2000, c.data, kShort);
    ram.board.Stop();
    EXPECT_EQ(err.Message(), c.err);
    EXPECT_EQ(ram.Calls(), c.calls);
    Bytes want = before;
    std::copy(c.data.begin(), c.data.begin() + c.written, want.begin() + 0x2000);
    EXPECT_TRUE(ram.image == want);
  }
}

TEST(RodeRov, CpsToTicks) {
  // In the plain rows down and up add up to 50 / cps: 1 gives 25 + 25, and 50/3 gives 3, with the
  // odd tick going to up. A rate of 20 gives 2.5, taken as 3. At the extremes each count stays
  // within 1 and 30000; zero, negative and NaN rates yield 5 and 5.
  struct Case {
    double cps;
    int32_t down, up;
  } cases[] = {
      {5, 5, 5},        {0, 5, 5},       {-3, 5, 5},          {std::nan(""), 5, 5},
      {30, 1, 1},       {20, 1, 2},      {0.0001, 30000, 30000}, {1e9, 1, 1},
      {50.0 / 3, 1, 2}, {1, 25, 25},   {INFINITY, 1, 1},    {-INFINITY, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cps);
    EXPECT_EQ(CpsToTicks(c.cps), std::make_pair(c.down, c.up));
  }
}

// The traffic log shows the stand-in data; the board gets the real request.
TEST(RodeRov, ShownDataStandsInForTheSecretInTheTrafficLog) {
  const bool saved = CORDEL_LOG_USB;
  CORDEL_LOG_USB = true;
  LogCapture log;
  FakeBoard board([](const RpcRequest&) { return RpcResponse{}; });
  RpcRequest req;
  req.Method = "inject";
  req.Data = Bytes{'k', '=', 's', 'e', 'c', 'r', 'e', 't'};
  auto [resp, err] = RodeRovCallReqShown(board.ch, req, Bytes{'k', '=', '*'}, milliseconds(2000));
  // Put back before the assertions, since a failed ASSERT returns at once and would leave the
  // global flag on for later tests.
  CORDEL_LOG_USB = saved;
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(board.Requests().size(), 1u);
  EXPECT_EQ(board.Requests()[0].Data, req.Data);
  std::string all;
  for (const auto& line : log.Lines()) all += line + "\n";
  EXPECT_THAT(all, testing::HasSubstr("COBS OUT"));
  EXPECT_THAT(all, testing::HasSubstr(core::Format("%x", Bytes{'k', '=', '*'})));
  // Looks for the bytes of "secret" alone, because both the real and the shown data begin with
  // "k=".
  EXPECT_THAT(all, testing::Not(testing::HasSubstr(core::Format("%x", Bytes{'s', 'e', 'c', 'r', 'e', 't'}))));
}

}  // namespace
