// The live screen sync against the simulated board, over a real exec: wire.
#include "screen/live_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "core/task.h"
#include "core/testing/thread_limit.h"
#include "core/testing/wait.h"
#include "link/active_wire.h"
#include "link/message_types.h"
#include "link/roderov.h"
#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "screen/vdg.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::filesystem::path kRoot = std::filesystem::path(CORDEL_FIXTURES_DIR) / "../..";

class LiveSync : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLiveScreenSync();
    SamBits = 0;
    LastWriteCycleTime = 0;
    the_ram.store(std::make_shared<Coco1Ram>());
    // A death test's child takes its parent's files, which the parent removes: the child ends
    // without its TearDown, as a user that may not remove them.
    const pid_t owner = GTEST_FLAG_GET(internal_run_death_test).empty() ? getpid() : getppid();
    const std::string tag =
        std::to_string(owner) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    image_ = std::filesystem::temp_directory_path() / ("cordel-screen-ram-" + tag);
    log_ = std::filesystem::temp_directory_path() / ("cordel-screen-log-" + tag);
    std::mt19937 rng(11);
    for (auto& b : ram_) b = static_cast<uint8_t>(rng());
    std::ofstream(image_, std::ios::binary).write(reinterpret_cast<const char*>(ram_.data()), ram_.size());
  }
  void TearDown() override {
    WaitIdle();
    currentChannelToPico.store(nullptr);
    if (wire_) {
      wire_->StopQuietly();
      EXPECT_TRUE(wire_->WaitEnded(core::testing::Scaled(10s))) << "the wire loop never ended";
    }
    if (msgs_) msgs_->Close();
    the_ram.store(nullptr);
    SamBits = 0;
    LastWriteCycleTime = 0;
    ResetLiveScreenSync();
    std::filesystem::remove(image_);
    std::filesystem::remove(log_);
  }

  void StartBoard(const std::string& args) {
    OpenSerialOptions o = SerialOptionsTemplate();
    o.PortName = "exec:/usr/bin/python3 " + (kRoot / "tools/boardsim").string() + " stdio --ram " + image_.string() +
                 " --log " + log_.string() + " " + args;
    wire_ = NewActiveSerial(o);
    msgs_ = std::make_shared<MessageChan>(100);
    core::GoOrExit("deframer", [out = wire_->Out, msgs = msgs_] { RunDeframer(out, msgs); });
    core::GoOrExit("replies", [msgs = msgs_] {
      while (auto m = msgs->Recv()) {
        if (!m->empty() && (*m)[0] == T_PICO_RPC) HandleRodeRovResponse(std::span<const uint8_t>(*m).subspan(1));
      }
    });
    // The board is up; a busy machine may take seconds to start its interpreter.
    ASSERT_FALSE(RodeRovPing(*wire_->In, 1, core::testing::Scaled(15s)));
    currentChannelToPico.store(wire_->In);
  }

  static void WaitIdle() {
    ASSERT_TRUE(core::testing::WaitFor([] { return !LiveScreenSyncBusy(); }, 10s)) << "the sync task never ended";
  }
  // Syncs at now and waits for the task, if one started; whether one did.
  bool SyncAt(Clock::time_point now, uint32_t address = 0x0400, int size = 512) {
    const size_t before = Requests("get-coco2-video").size() + Requests("get-video-state").size() +
                          Requests("get-ram").size();
    SyncLiveScreenRamAt(address, size, now);
    WaitIdle();
    return Requests("get-coco2-video").size() + Requests("get-video-state").size() + Requests("get-ram").size() >
           before;
  }
  // The log lines of the requests for one verb.
  std::vector<std::string> Requests(const std::string& verb) {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("rpc ", 0) == 0 && line.find("\"method\": \"" + verb + "\"") != std::string::npos) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  bool MirrorHolds(uint32_t from, uint32_t n) {
    TrackRam t = the_ram.load()->GetTrackRam();
    for (uint32_t i = from; i < from + n; ++i) {
      if (LoadByte(t[i]) != ram_[i]) return false;
    }
    return true;
  }
  bool MirrorZero(uint32_t from, uint32_t n) {
    TrackRam t = the_ram.load()->GetTrackRam();
    for (uint32_t i = from; i < from + n; ++i) {
      if (LoadByte(t[i]) != 0) return false;
    }
    return true;
  }

  std::vector<uint8_t> ram_ = std::vector<uint8_t>(65536);
  std::filesystem::path image_, log_;
  std::shared_ptr<ActiveSerial> wire_;
  std::shared_ptr<MessageChan> msgs_;
};

TEST_F(LiveSync, CompleteRepliesLandAtTheSamOffsetAndSetTheVdgState) {
  const struct {
    const char* args;
    uint32_t sam, start, bytes;
    uint8_t pia1b;
    size_t calls;
  } cases[] = {
      {"--sam-bits 0x12 --pia1b 0x08", 0x0012, 0x0400, 512, 0x08, 1},
      {"--sam-bits 0x38 --pia1b 0xF8", 0x0038, 0x0E00, 6144, 0xF8, 6},  // PMODE 4 at $0E00, six chunks
  };
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    StartBoard(c.args);
    ASSERT_TRUE(SyncAt(Clock::now(), c.start, static_cast<int>(c.bytes))) << c.args;
    EXPECT_EQ(SamBits.load(), c.sam);
    const LiveCoco2State live = LiveCoco2();
    EXPECT_TRUE(live.active);
    EXPECT_EQ(live.pia1OutB, c.pia1b);
    EXPECT_TRUE(MirrorHolds(c.start, c.bytes)) << c.args;
    EXPECT_TRUE(MirrorZero(c.start + c.bytes, 16)) << c.args;
    EXPECT_TRUE(MirrorZero(c.start - 16, 16)) << c.args;
    const auto calls = Requests("get-coco2-video");
    ASSERT_EQ(calls.size(), c.calls);
    EXPECT_NE(calls.back().find("\"offset\": " + std::to_string((c.calls - 1) * 1024) + ","), std::string::npos);
    EXPECT_TRUE(Requests("get-ram").empty());
    // The decoders now read the board's VDG state.
    EXPECT_EQ(Pia1OutB(the_ram.load().get()), c.pia1b);
  }
}

TEST_F(LiveSync, RateAndWriteRules) {
  StartBoard("--sam-bits 0x12");
  const Clock::time_point t0 = Clock::now();
  EXPECT_TRUE(SyncAt(t0));
  EXPECT_FALSE(SyncAt(t0 + 50ms));  // within 80 ms of the last start
  EXPECT_TRUE(SyncAt(t0 + 100ms));
  // Within 300 ms of the last write record: none; after that, one.
  LastWriteCycleTime = std::chrono::nanoseconds((t0 + 150ms).time_since_epoch()).count();
  EXPECT_FALSE(SyncAt(t0 + 400ms));
  EXPECT_TRUE(SyncAt(t0 + 460ms));
  // No channel to the board: nothing, and no start is counted.
  currentChannelToPico.store(nullptr);
  EXPECT_FALSE(SyncAt(t0 + 600ms));
  currentChannelToPico.store(wire_->In);
  EXPECT_TRUE(SyncAt(t0 + 610ms));
  EXPECT_EQ(Requests("get-coco2-video").size(), 4u);
}

TEST_F(LiveSync, ARequestWhileASyncRunsStartsNone) {
  StartBoard("--no-reply get-coco2-video");
  const Clock::time_point t0 = Clock::now();
  SyncLiveScreenRamAt(0x0400, 512, t0);
  ASSERT_TRUE(core::testing::WaitFor([&] { return !Requests("get-coco2-video").empty(); }, 10s));
  ASSERT_TRUE(LiveScreenSyncBusy());  // waiting for the unanswered verb
  SyncLiveScreenRamAt(0x0400, 512, t0 + 200ms);
  WaitIdle();
  EXPECT_EQ(Requests("get-coco2-video").size(), 1u);
  // The call's time-out sends the sync on to get-ram.
  EXPECT_EQ(Requests("get-ram").size(), 2u);
  EXPECT_TRUE(MirrorHolds(0x0400, 512));
  EXPECT_FALSE(LiveCoco2().active);
}

// A frame drawn while no thread can be made starts no sync and leaves no
// mark; the next frame, with threads again, fetches the screen at once.
TEST_F(LiveSync, AFrameWithoutThreadsLeavesNoMarkAndTheNextOneSyncs) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to take a user of its own";
  // A process of its own, without the threads of the tests before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StartBoard("--sam-bits 0x12 --pia1b 0x08");
        if (HasFatalFailure()) _exit(3);
        if (!core::testing::ThreadLimit::Impose()) _exit(4);
        const Clock::time_point t0 = Clock::now();
        SyncLiveScreenRamAt(0x0400, 512, t0);
        if (LiveScreenSyncBusy()) _exit(5);
        if (!MirrorZero(0x0400, 512) || !Requests("get-coco2-video").empty()) _exit(6);
        if (!core::testing::ThreadLimit::Lift()) _exit(7);
        if (!SyncAt(t0 + 10ms) || !MirrorHolds(0x0400, 512) || SamBits.load() != 0x12u) _exit(8);
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LiveSync, RefusalsAndTheUnknownLatch) {
  const struct {
    const char* message;
    bool latched;
  } cases[] = {{"UnKnown-verb", true}, {"busy", false}};
  for (const auto& c : cases) {
    TearDown();
    SetUp();
    StartBoard(std::string("--refuse get-coco2-video:1:") + c.message);
    {
      std::lock_guard<std::mutex> l(liveCoco2Mu);
      liveCoco2Active = true;  // from an earlier reply
    }
    const Clock::time_point t0 = Clock::now();
    ASSERT_TRUE(SyncAt(t0, 0x0600, 300));
    EXPECT_FALSE(LiveCoco2().active) << c.message;
    EXPECT_EQ(LiveCoco2().unsupported, c.latched) << c.message;
    EXPECT_TRUE(MirrorHolds(0x0600, 300)) << c.message;  // fetched with get-ram instead
    ASSERT_TRUE(SyncAt(t0 + 100ms, 0x0600, 300));
    EXPECT_EQ(Requests("get-coco2-video").size(), c.latched ? 1u : 2u) << c.message;
    EXPECT_EQ(Requests("get-ram").size(), 4u) << c.message;  // 300 bytes: two chunks each time
  }
}

TEST_F(LiveSync, ASizeBeyondTheMirrorIsIncomplete) {
  StartBoard("--sam-bits 0x12 --pia1b 0x08 --coco2-video-size 0x10001");
  ASSERT_TRUE(SyncAt(Clock::now()));
  EXPECT_EQ(Requests("get-coco2-video").size(), 1u);
  EXPECT_EQ(SamBits.load(), 0u);
  EXPECT_FALSE(LiveCoco2().active);
  EXPECT_EQ(Requests("get-ram").size(), 2u);  // the fallback
  EXPECT_TRUE(MirrorHolds(0x0400, 512));
}

TEST_F(LiveSync, ACoco3MirrorRefreshesTheVideoRegistersAndFetchesRam) {
  auto c3 = std::make_shared<Coco3Ram>();
  the_ram.store(c3);
  StartBoard("--video-flags 1 --sam-bits 0x12 --pia1b 0x08 --gime-regs 4c" + std::string(94, '0'));
  ASSERT_TRUE(SyncAt(Clock::now(), 0x6000, 1024));
  EXPECT_TRUE(Requests("get-coco2-video").empty());
  EXPECT_EQ(Requests("get-video-state").size(), 1u);
  EXPECT_EQ(SamBits.load(), 0x12u);
  EXPECT_EQ(c3->PPeek1(c3->IoPhys() + 0x90), 0x4C);
  EXPECT_TRUE(MirrorHolds(0x6000, 1024));
}

}  // namespace
