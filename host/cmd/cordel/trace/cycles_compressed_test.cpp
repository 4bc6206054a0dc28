/*
 * Checks the compressed cycle stream at two levels: bit strings decoded into words, and whole
 * messages with their header, counters and trace lines. Words from DecompressCycles are compared
 * with ones built by Word, first by hand and then over a long random run from RefEncoder. The
 * decoder keeps address history in globals, one set each for old reads, new reads and writes, and
 * takes the data of old reads from the RAM mirror. Sender, history and mirror must therefore stay
 * in step, and unrelated streams need a reset between them.
 */
#include "trace/cycles_compressed.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/testing/log_capture.h"
#include "core/strings.h"
#include "mirror/coco1_ram.h"
#include "mirror/ram.h"
#include "os9/personality.h"
#include "trace/cycle_trace.h"
#include "trace/testing/cycle_encoder.h"

namespace {

using namespace cycletest;

// Bits written most significant first, as "11 00 0000" (blanks ignored).
core::Bytes Bits(std::string_view s) {
  // A byte is started at every eighth bit, so an unfinished last byte is padded with zeros on the
  // right: "11" becomes $C0.
  core::Bytes out;
  int n = 0;
  for (char c : s) {
    if (c == ' ') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// Direction on top, address in bits 8 to 23 and data in the low byte: $A345 with data 1 adds
// $00A34501 to the direction, whose low 24 bits must be clear.
uint32_t Word(uint32_t dir, uint16_t addr, uint8_t data) { return dir | static_cast<uint32_t>(addr) << 8 | data; }

class Mirror : public testing::Test {
 protected:
  // Decoder history and trace counters are globals, so both are cleared for the addresses to start
  // from 0 and the cycles from 1.
  void SetUp() override {
    ram_ = std::make_shared<Coco1Ram>();
    the_ram.store(ram_);
    ResetDecompressCycles();
    ResetCycleTrace();
  }
  void TearDown() override { the_ram.store(nullptr); }
  std::shared_ptr<Coco1Ram> ram_;
};

using DecompressCycles_ = Mirror;

TEST_F(DecompressCycles_, CasesOfTheBitLayout) {
  // Distinct bytes at $0001 and $0002 show which address an old read really used.
  ram_->Poke1(0x0001, 0x77);
  ram_->Poke1(0x0002, 0x88);
  struct Case {
    const char* name;
    const char* bits;
    int numCycles;
    std::vector<uint32_t> words;
  };
  // Type 01 is a new read, 10 a write and 11 an old read at prev+1. After 00 come two more bits:
  // 00 marks a fetch, 10 ends the stream and 11 is an old read with a zone address. New reads and
  // writes carry their own address code: 00 is prev-1, 01 prev, 10 prev+1 and 11 a zone address.
  const Case cases[] = {
      {"old read at prev+1, then a fetch marker and two spare bits", "11 00 00 00", 5, {Word(dcFifoRead, 1, 0x77)}},
      {"fetch marker applies to the next word only", "00 00 11 11", 5,
       {Word(dcFifoFIC, 1, 0x77), Word(dcFifoRead, 2, 0x88)}},
      {"end of stream stops decoding", "11 00 10 11", 5, {Word(dcFifoRead, 1, 0x77)}},
      {"numCycles bounds the words", "11 11 11 11", 1, {Word(dcFifoRead, 1, 0x77)}},
      {"new read with delta 01 repeats prev, which stays put", "01 01 00010010 01 01 00110100", 5,
       {Word(dcFifoRead, 0, 0x12), Word(dcFifoRead, 0, 0x34)}},
      {"delta 00 and 10 move prev, per sub-stream", "10 00 00000001 01 10 00000010 10 10 00000011", 5,
       {Word(dcFifoWrite, 0xFFFF, 1), Word(dcFifoRead, 1, 2), Word(dcFifoWrite, 0, 3)}},
      {"full zone address files page, zone and prev", "01 11 1010 00 0011 00 01000101 00000001  01 10 00000010", 5,
       {Word(dcFifoRead, 0xA345, 1), Word(dcFifoRead, 0xA346, 2)}},
      {"3-bit field 7 is -1 and 6-bit field 32 is -32", "01 11 0000 1 111 00000001  01 11 0000 01 100000 00000010", 5,
       {Word(dcFifoRead, 0xFFFF, 1), Word(dcFifoRead, 0xFFDF, 2)}},
      {"a new read is dropped when its data runs out", "01 01 0000", 5, {}},
      {"a zone code cut short stops decoding", "11 00 11 1010 00", 5, {Word(dcFifoRead, 1, 0x77)}},
      {"a fetch marker before a write still makes a fetch", "00 00 10 01 01011010", 5, {Word(dcFifoFIC, 0, 0x5A)}},
      {"nothing decoded for zero cycles", "11 11", 0, {}},
  };
  for (const auto& c : cases) {
    // Without this, prev and the zone entries of one case would shift the addresses of the next.
    ResetDecompressCycles();
    EXPECT_EQ(DecompressCycles(Bits(c.bits), c.numCycles, ram_.get()), c.words) << c.name;
  }
}

TEST_F(DecompressCycles_, ZoneAndPageEntriesAreKeptPerSubStream) {
  // Full address $A345, then page $A3 + 1, then zone $A + 2, then zone $A - 1 on the old-read stream.
  ram_->Poke1(0xA345, 0x11);
  ram_->Poke1(0xA346, 0x22);
  ram_->Poke1(0xA348, 0x33);
  ram_->Poke1(0xA347, 0x44);
  auto words = DecompressCycles(Bits("00 11 1010 00 0011 00 01000101"
                                     "00 11 1010 00 0011 1 001"
                                     "00 11 1010 1 010"
                                     "00 11 1010 1 111"),
                                4, ram_.get());
  EXPECT_EQ(words, (std::vector<uint32_t>{Word(dcFifoRead, 0xA345, 0x11), Word(dcFifoRead, 0xA346, 0x22),
                                          Word(dcFifoRead, 0xA348, 0x33), Word(dcFifoRead, 0xA347, 0x44)}));
  // The page entry keeps $A346, as the last two addresses were sent relative to the zone and
  // updated only the zone entry and prev.
  EXPECT_EQ(dcOldReadCS.page256[0xA3], 0xA346);
  EXPECT_EQ(dcOldReadCS.zone16[0xA], 0xA347);
  EXPECT_EQ(dcOldReadCS.prev, 0xA347);
  // Nothing was sent on the other two sub-streams, so their entries must still be zero.
  EXPECT_EQ(dcNewReadCS.zone16[0xA], 0);
  EXPECT_EQ(dcWriteCS.page256[0xA3], 0);
}

TEST(DecodeZoneAddr, LeavesTheStateAloneWhenBitsRunOut) {
  cycleDecompressState s;
  s.prev = 0x1234;
  s.zone16[1] = 0x1000;
  // Zone 1, page nibble 2, then the code for a six-bit delta with no bits behind it. The failure
  // comes late, after much has been read, and still nothing may be stored.
  const core::Bytes cut = Bits("0001 00 0010 01");
  bitReader r(cut);
  EXPECT_FALSE(decodeZoneAddr(r, s));
  EXPECT_EQ(s.prev, 0x1234);
  EXPECT_EQ(s.zone16[1], 0x1000);
  // A delta from a zone entry files the sum under the zone sent, whatever zone it lands in.
  const core::Bytes far = Bits("0001 01 011111");
  bitReader r2(far);
  s.zone16[1] = 0x1FF0;
  EXPECT_EQ(decodeZoneAddr(r2, s), 0x200F);
  EXPECT_EQ(s.zone16[1], 0x200F);
  EXPECT_EQ(s.zone16[2], 0);
}

TEST_F(DecompressCycles_, RandomStreamsRoundTripWordForWord) {
  // The seed is fixed so that a failing message can be reproduced.
  std::mt19937 rng(2024);
  RefEncoder enc(rng);
  uint16_t near[4] = {0x0100, 0x3F00, 0x8000, 0xFE00};
  size_t total = 0, messages = 0;
  while (total < 1000000) {
    // True for the first message as well. Encoder and decoder are reset together, since clearing
    // one side alone would make later deltas decode to wrong addresses.
    const bool resync = messages % 97 == 0;
    if (resync) {
      enc.Reset();
      ResetDecompressCycles();
    }
    const int n = static_cast<int>(rng() % 128);
    std::vector<Cyc> cycles;
    std::vector<uint32_t> want;
    for (int i = 0; i < n; ++i) {
      uint16_t& base = near[rng() % 4];
      const uint32_t r = rng() % 16;
      // Of sixteen draws, ten move the base by -2 to +2, four by -300 to +299 and two pick any
      // address, so short deltas, zone deltas and full addresses all occur.
      uint16_t a = r < 10 ? static_cast<uint16_t>(base + rng() % 5 - 2) : r < 14 ? static_cast<uint16_t>(base + rng() % 600 - 300)
                                                                                  : static_cast<uint16_t>(rng());
      base = a;
      Cyc c{static_cast<Op>(rng() % 3), rng() % 5 == 0, a, static_cast<uint8_t>(rng())};
      // A marked write would decode as a fetch and lose its direction, so marked writes become new
      // reads.
      if (c.fetch && c.op == Op::Write) c.op = Op::NewRead;
      // Old reads carry the mirror's byte as it is before this message.
      if (c.op == Op::OldRead) c.data = ram_->Peek1(a);
      cycles.push_back(c);
      want.push_back(Word(c.fetch ? dcFifoFIC : c.op == Op::Write ? dcFifoWrite : dcFifoRead, a, c.data));
    }
    const core::Bytes stream = enc.Encode(cycles, rng() % 3 == 0);
    // Stops at the first mismatch, because the histories have then parted and later messages would
    // fail as well.
    ASSERT_EQ(DecompressCycles(stream, n, ram_.get()), want) << "message " << messages;
    // Written only after decoding, so the next message's old reads find these bytes.
    for (const Cyc& c : cycles)
      if (c.op == Op::Write) ram_->Poke1(c.addr, c.data);
    total += static_cast<size_t>(n);
    ++messages;
  }
}

// ---- The message handling: sync, counters, warnings and the order of effects.

class Handling : public Mirror {
 protected:
  // The header is the type byte, a chunk byte with the resync flag in bit 7 and the cycle count
  // below it, the write counter and the push failure counter. $8A thus means resync with ten
  // cycles.
  void Send(uint8_t chunk, uint8_t writes, uint8_t pushFails, std::string_view bits) {
    core::Bytes msg{0xAF, chunk, writes, pushFails};
    const core::Bytes b = Bits(bits);
    msg.insert(msg.end(), b.begin(), b.end());
    HandleCompressedCycles(msg, state_, plain_);
  }
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& entry : log_.Lines())
      for (const auto& l : core::Split(entry, '\n')) out.push_back(l);
    return out;
  }
  CompressedStreamState state_;
  Plain plain_;
  LogCapture log_;
};

TEST_F(Handling, DropsShortAndUnsyncedMessagesAndSyncsOnResyncOrZeroCounter) {
  // Three bytes lack part of the header, so the message is dropped even though its resync bit is
  // set.
  HandleCompressedCycles(core::Bytes{0xAF, 0x81, 0x00}, state_, plain_);
  // A write counter of 5 without the resync bit gives no starting point, so nothing is decoded;
  // the same cycle with counter 0 is accepted.
  Send(0x01, 0x05, 0x00, "01 01 00000001");
  EXPECT_FALSE(state_.compressStreamSynced);
  EXPECT_EQ(Cycle, 0u);
  Send(0x01, 0x00, 0x00, "01 01 00000001");
  EXPECT_TRUE(state_.compressStreamSynced);
  EXPECT_TRUE(state_.prevWriteCounterValid);
  EXPECT_EQ(Cycle, 1u);
  EXPECT_EQ(Lines(), std::vector<std::string>{"cy-r 0000   -> 01  #1"});
}

TEST_F(Handling, WarnsOfWriteCounterGapsAndPushFailures) {
  Send(0x8A, 250, 0, "10 01 00000001 10 01 00000010 10 01 00000011 10 01 00000100 10 01 00000101"
                      "10 01 00000110 10 01 00000111 10 01 00001000 10 01 00001001 10 01 00001010");
  EXPECT_EQ(state_.numWritesInPrevPacket, 10);
  Send(0x00, 4, 0, "");   // 250 + 10 wraps to 4: no warning
  Send(0x00, 9, 2, "");   // expected 4 again (0 writes)
  Send(0x80, 77, 2, "");  // a resync skips the counter check
  const auto lines = Lines();
  const std::vector<std::string> warnings = {
      "WARNING: write counter gap detected! got 9, expected 4 (prev 4 + 0 writes)",
      "WARNING: push failures detected! push_fail_counter LSB=2 (was 0)"};
  std::vector<std::string> got;
  for (const auto& l : lines)
    if (l.rfind("WARNING", 0) == 0) got.push_back(l);
  EXPECT_EQ(got, warnings);
  // The counter received is taken over as it stands, giving the next message a new base.
  EXPECT_EQ(state_.prevWriteCounterLSB, 77);
  EXPECT_EQ(state_.numWritesInPrevPacket, 0);
}

TEST_F(Handling, OldReadsShowTheMirrorFromBeforeTheMessagesWrites) {
  ram_->Poke1(0x0001, 0x11);
  // A write of $99 to $0001, then an old read of $0001 (type 11 on prev 0), in one message.
  Send(0x82, 0, 0, "10 11 0000 00 0000 00 00000001 10011001  11");
  // Only the read is printed, as cycle 2; the write was counted as cycle 1 but not traced.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"cy-r 0001   -> 11  #2"}));
  EXPECT_EQ(ram_->Peek1(0x0001), 0x99);
}

}  // namespace
