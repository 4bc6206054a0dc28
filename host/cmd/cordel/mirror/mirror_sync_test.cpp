/*
 * Checks the mirror's upgrade to the CoCo 3 model, the video-state refresh and the initial RAM
 * copy against a scripted board. The board runs on its own thread: it takes requests off the
 * ToPico channel and hands replies to HandleRodeRovResponse, while the code under test runs on the
 * test thread. Results are read back from the_ram and SamBits, which are process-wide, so each
 * test installs its own mirror and the fixture clears both afterwards.
 */
#include "mirror/mirror_sync.h"

#include <gtest/gtest.h>

#include <thread>

#include "mirror/coco1_ram.h"
#include "mirror/coco3_ram.h"
#include "base/options.h"
#include "link/roderov.h"
#include "link/rpc_record.h"

namespace {

// A board on the other end of a channel: answers get-video-state with a
// scripted reply and get-ram from its own 128K image.
class FakeBoard {
 public:
  // The fill mixes the page number into each byte so that a copied byte differs from an untouched
  // zero where the tests look. At 0x0100 it is (0x0D00 + 1) & 0xFF = 0x01, and at 0xFE00 it is
  // 0xFE.
  explicit FakeBoard(core::Bytes videoState) : video_(std::move(videoState)), ram_(0x20000) {
    for (size_t i = 0; i < ram_.size(); ++i) ram_[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    thread_ = std::thread([this] {
      while (auto msg = ch->Recv()) {
        // The first byte of a message comes before the request record, so decoding starts at the
        // second.
        RpcRequest req = DecodeRpcRequest(std::span<const uint8_t>(*msg).subspan(1));
        RpcResponse resp;
        resp.Serial = req.Serial;
        if (req.Method == kVerbGetVideoState) {
          resp.Data = video_;
        } else if (req.Method == kVerbGetRam) {
          ++ramCalls;
          // A read running past the 128K image is answered short: offset 0x1FFF0 with length 0x100
          // gives 16 bytes.
          size_t end = std::min<size_t>(ram_.size(), static_cast<size_t>(req.Offset) + req.Length);
          resp.Data.assign(ram_.begin() + req.Offset, ram_.begin() + static_cast<long>(end));
        } else {
          resp.Status = 1;
        }
        HandleRodeRovResponse(EncodeRpcResponse(resp));
      }
    });
  }
  // The channel has to be closed before the join, because the thread leaves its loop only when
  // Recv returns nothing. The join then keeps the thread from touching members that are being
  // destroyed.
  ~FakeBoard() {
    ch->Close();
    thread_.join();
  }
  std::shared_ptr<ToPico> ch = std::make_shared<ToPico>(64);
  // Atomic because the board thread counts while the test thread reads.
  std::atomic<int> ramCalls{0};
  core::Bytes video_;
  core::Bytes ram_;

 private:
  std::thread thread_;
};

// Builds a 54-byte reply with the SAM bits low byte first: 0x8001 puts 0x01 in d[3] and 0x80 in
// d[4]. Byte 5 stays zero, and the 48 bytes from 6 on take the GIME fill.
core::Bytes VideoState(uint8_t flags, uint16_t sam, uint8_t p1b, uint8_t crb, uint8_t gimeFill) {
  core::Bytes d(54, 0);
  d[0] = flags;
  d[1] = p1b;
  d[2] = crb;
  d[3] = static_cast<uint8_t>(sam);
  d[4] = static_cast<uint8_t>(sam >> 8);
  for (int i = 6; i < 54; ++i) d[i] = gimeFill;
  return d;
}

class MirrorSyncTest : public testing::Test {
 protected:
  void TearDown() override {
    the_ram.store(nullptr);
    SamBits = 0;
    ResetOptionsToDefaults();
  }
};

TEST_F(MirrorSyncTest, MmuEnableUpgradesTheMirrorWithSeedsAndCopies) {
  auto old = std::make_shared<Coco1Ram>();
  old->Poke1(0x1234, 0x5A);
  old->Poke1(0xFFA3, 0x07);  // a register already set keeps its value
  the_ram.store(old);
  CheckUpgradeToCoco3Ram(0xFF90, 0x00);  // bit 6 clear
  // The data has bit 6 set here, so only the address can keep the upgrade from happening.
  CheckUpgradeToCoco3Ram(0xFFB0, 0x40);  // not an MMU register
  EXPECT_EQ(the_ram.load(), old);
  CheckUpgradeToCoco3Ram(0xFF90, 0x40);
  auto* c3 = dynamic_cast<Coco3Ram*>(the_ram.load().get());
  ASSERT_NE(c3, nullptr);
  // The old 64K turns up in both halves of the 128K array, at 0x01234 and again 0x10000 higher.
  EXPECT_EQ(c3->PPeek1(0x01234), 0x5A);
  EXPECT_EQ(c3->PPeek1(0x11234), 0x5A);
  const uint32_t io = c3->IoPhys();
  EXPECT_EQ(io, 0x1FF00u);
  // Expected contents of $FFA0-$FFAF. Entry 3 is the 0x07 poked into $FFA3 of the old mirror; the
  // others were zero there and get seeds.
  const uint8_t want[16] = {0x38, 0x39, 0x3A, 0x07, 0x3C, 0x3D, 0x3E, 0x3F,
                            0x38, 0x30, 0x31, 0x32, 0x33, 0x3D, 0x35, 0x3F};
  for (uint32_t i = 0; i < 16; ++i) EXPECT_EQ(c3->PPeek1(io + 0xA0 + i), want[i]) << i;
  EXPECT_TRUE(c3->GimeRomMode());
  the_ram.load()->Poke1(0xFF90, 0x40);
  EXPECT_EQ(c3->PPeek1(0x1FF90), 0x40);  // the triggering write lands in the new mirror
  auto now = the_ram.load();
  CheckUpgradeToCoco3Ram(0xFFA0, 0x01);  // at most once per mirror
  EXPECT_EQ(the_ram.load(), now);
}

TEST_F(MirrorSyncTest, VideoStateRefresh) {
  struct Case {
    core::Bytes reply;
    bool applied;
    bool coco3;
    bool rom, mmu256;
  };
  const Case cases[] = {
      {core::Bytes(53, 0x11), false, false, false, false},  // too short: nothing changes
      {VideoState(0x10, 0x8001, 0xF8, 0x34, 0), true, false, false, false},
      {VideoState(0x08, 0x0002, 0xF8, 0x34, 0x12), true, true, false, false},
      {VideoState(0x11, 0x0003, 0xF8, 0x34, 0x12), true, true, true, false},
  };
  for (const auto& c : cases) {
    the_ram.store(std::make_shared<Coco1Ram>());
    // A marker that no scripted reply contains, so an untouched SamBits can be told from one that
    // was refreshed.
    SamBits = 0x7777;
    FakeBoard board(c.reply);
    EXPECT_EQ(refreshVideoStateFromPico(*board.ch, false), c.applied);
    auto ram = the_ram.load();
    auto* c3 = dynamic_cast<Coco3Ram*>(ram.get());
    EXPECT_EQ(c3 != nullptr, c.coco3);
    if (!c.applied) {
      EXPECT_EQ(SamBits.load(), 0x7777u);
      continue;
    }
    EXPECT_EQ(SamBits.load(), static_cast<uint32_t>(c.reply[3] | c.reply[4] << 8));
    EXPECT_EQ(ram->PPeek1(ram->IoPhys() + 0x22), 0xF8);
    if (c3) {
      EXPECT_EQ(c3->GimeRomMode(), c.rom);
      EXPECT_EQ(ram->PPeek1(ram->IoPhys() + 0x95), 0x12);
    }
  }
  // A CoCo 3 mirror told flags 0x10: the 256K MMU, only the PIA bytes copied.
  auto c3 = std::make_shared<Coco3Ram>();
  the_ram.store(c3);
  FakeBoard board(VideoState(0x10, 0, 0xAA, 0x35, 0x99));
  ASSERT_TRUE(refreshVideoStateFromPico(*board.ch, false));
  EXPECT_TRUE(c3->Mmu256K());
  EXPECT_EQ(c3->RamSize(), 0x40000u);
  // The reply's 0xAA reaches the PIA register, while the GIME fill 0x99 must not reach offset
  // 0x95.
  EXPECT_EQ(c3->PPeek1(c3->IoPhys() + 0x22), 0xAA);
  EXPECT_EQ(c3->PPeek1(c3->IoPhys() + 0x95), 0x00);
}

TEST_F(MirrorSyncTest, InitialSyncCopiesLiveRam) {
  WIRE = "/dev/ttyACM0";
  struct Case {
    uint16_t sam;
    uint32_t want;
  };
  // With SAM bit 15 set the copy reaches up to 0xFE00, otherwise it stops at 0x8000. The last byte
  // inside the limit must match the board and the first one beyond it must still be zero, although
  // the board holds 0xFE or 0x80 there.
  for (const auto& c : {Case{0x8000, 0xFE00}, Case{0x0000, 0x8000}}) {
    the_ram.store(std::make_shared<Coco1Ram>());
    FakeBoard board(VideoState(0x00, c.sam, 0, 0, 0));
    SyncInitialRamFromPico(board.ch);
    auto ram = the_ram.load();
    EXPECT_EQ(ram->Peek1(c.want - 1), board.ram_[c.want - 1]) << c.want;
    EXPECT_EQ(ram->Peek1(c.want), 0) << c.want;
    EXPECT_EQ(ram->Peek1(0x0100), board.ram_[0x0100]);
  }
  // With an exec: wire the sync must not send a single get-ram request.
  WIRE = "exec:/bin/cat";
  the_ram.store(std::make_shared<Coco1Ram>());
  FakeBoard board(VideoState(0, 0, 0, 0, 0));
  SyncInitialRamFromPico(board.ch);
  EXPECT_EQ(board.ramCalls, 0);
}

}  // namespace
