#include "web/rpc_bridge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/testing/log_capture.h"
#include "core/testing/wait.h"
#include "link/board_channel.h"
#include "link/roderov.h"
#include "web/testing/loopback_pair.h"

namespace {

HttpRequest Get(const std::string& target) {
  HttpRequest req{http::verb::get, target, 11};
  req.set(http::field::host, "localhost:8080");
  return req;
}

// A session's channel that nobody reads: what the bridge queued stays there.
class WithChannel : public ::testing::Test {
 protected:
  void SetUp() override { currentChannelToPico.store(ch_); }
  void TearDown() override { currentChannelToPico.store(nullptr); }
  std::vector<core::Bytes> Queued() {
    std::vector<core::Bytes> out;
    while (auto m = ch_->TryRecv()) out.push_back(*m);
    return out;
  }
  std::shared_ptr<ToPico> ch_ = std::make_shared<ToPico>(64);
};

TEST(ServeRodeRov, WithoutASessionEveryVerbIs503) {
  currentChannelToPico.store(nullptr);
  for (const char* target : {"/pico_rpc", "/pico_rpc/ping", "/pico_rpc/shutdown", "/pico_rpc?method=keys&text=A"}) {
    HttpResponse r = serveRodeRov(Get(target));
    EXPECT_EQ(r.result(), http::status::service_unavailable) << target;
    EXPECT_EQ(r.body(), "Pico serial connection not active\n") << target;
  }
}

TEST_F(WithChannel, ANamelessRequestCallsNothing) {
  HttpResponse r = serveRodeRov(Get("/pico_rpc/?value=1"));
  EXPECT_EQ(r.result(), http::status::bad_request);
  EXPECT_TRUE(Queued().empty());
}

TEST_F(WithChannel, KeysAreQueuedOneMessagePerByteOrNotAtAll) {
  HttpResponse r = serveRodeRov(Get("/pico_rpc/keys?text=a%80%5Cr&cps=1000"));
  EXPECT_EQ(r.body(), "OK (sent 3 keys)\n");
  EXPECT_EQ(Queued(), (std::vector<core::Bytes>{{'a'}, {0x80}, {'\r'}}));

  r = serveRodeRov(Get("/pico_rpc/keys?text=ab%B7cd&cps=1000"));
  EXPECT_EQ(r.result(), http::status::bad_request);
  EXPECT_EQ(r.body(), "Bad key byte $b7\n");
  EXPECT_TRUE(Queued().empty());
}

// A speed that is no number, or one too large to read, keeps the default
// pause between keys; an infinite one has none.
TEST_F(WithChannel, KeysAtAnUnknownSpeedKeepTheDefaultPauseAndAtAnInfiniteOneNone) {
  for (const char* cps : {"nan", "1e999"}) {
    const auto t0 = std::chrono::steady_clock::now();
    HttpResponse r = serveRodeRov(Get(std::string("/pico_rpc/keys?text=ab&cps=") + cps));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40)) << cps;
    EXPECT_EQ(r.body(), "OK (sent 2 keys)\n") << cps;
    EXPECT_EQ(Queued().size(), 2u) << cps;
  }
  // 60 default pauses would take 1.2 s at least.
  const auto t0 = std::chrono::steady_clock::now();
  HttpResponse r = serveRodeRov(Get("/pico_rpc/keys?text=" + std::string(60, 'a') + "&cps=inf"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1200));
  EXPECT_EQ(r.body(), "OK (sent 60 keys)\n");
  EXPECT_EQ(Queued().size(), 60u);
}

// A burst or a board call whose client goes ends at its next wait, with
// one log line; what was already sent stays sent.
TEST_F(WithChannel, ARequestWhoseClientHasGoneStopsAtItsNextWait) {
  using std::chrono::milliseconds;
  const auto prompt = core::testing::Scaled(milliseconds(5000));
  {
    LogCapture log;
    LoopbackPair c;
    c.CloseClient();
    HttpResponse r = serveRodeRov(Get("/pico_rpc/keys?text=abc&cps=1000"), RequestClient(c.server));
    EXPECT_EQ(r.result(), http::status::service_unavailable);
    EXPECT_TRUE(Queued().empty()) << "gone before the first key";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"Web keys stopped: client gone after 0 of 3 keys"});
  }
  // Each waits long once its first message is queued: ten seconds a key, or
  // a board reply that never comes on a channel nobody answers.
  struct Case {
    const char* target;
    const char* line;
  };
  for (const Case& k : {Case{"/pico_rpc/keys?text=abc&cps=0.1", "Web keys stopped: client gone after 1 of 3 keys"},
                        Case{"/pico_rpc?method=inject&tcl=puts+hi",
                             "Web Inject stopped: client gone before the board answered"}}) {
    SCOPED_TRACE(k.target);
    LogCapture log;
    LoopbackPair c;
    auto waiting = std::async(std::launch::async, [&] { return serveRodeRov(Get(k.target), RequestClient(c.server)); });
    ASSERT_TRUE(core::testing::WaitFor([&] { return ch_->Len() == 1; }));
    c.CloseClient();
    ASSERT_EQ(waiting.wait_for(prompt), std::future_status::ready);
    EXPECT_EQ(waiting.get().result(), http::status::service_unavailable);
    EXPECT_EQ(Queued().size(), 1u) << "nothing more is sent";
    EXPECT_EQ(log.Lines(), std::vector<std::string>{k.line});
    std::lock_guard<std::mutex> l(rodeRovMu);
    EXPECT_TRUE(rodeRovPending.empty()) << "no call is left waiting for its reply";
  }
}

TEST_F(WithChannel, KeysForAClientStillThereAreAllSent) {
  LoopbackPair c;
  HttpResponse r = serveRodeRov(Get("/pico_rpc/keys?text=abc&cps=1000"), RequestClient(c.server));
  EXPECT_EQ(r.body(), "OK (sent 3 keys)\n");
  EXPECT_EQ(Queued(), (std::vector<core::Bytes>{{'a'}, {'b'}, {'c'}}));
}

}  // namespace
