/*
 * Drives OnEvent with hand-built SWI2 and RTI payloads and compares the captured log lines, the
 * pending map and the serial counter with what they should be. Swi2 and Rti lay out the same
 * register frame in push and pull order, so a call and a return built with the same stack pointer
 * meet under one key. The fixture installs a small RAM mirror holding a path name and a current
 * process, which the logged text depends on. Serial numbers are checked relative to the counter's
 * value at the start of each test.
 */
#include "os9/os9_events.h"
#include "os9/os9_level1.h"
#include "base/testing/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "mirror/coco1_ram.h"
#include "link/message_types.h"
#include "base/options.h"
#include "base/panic.h"

namespace {

using Pending = std::map<std::string, EventRec>;
using Lines = std::vector<std::string>;

// Registers as the 6809 stacks them, in pull order.
struct Frame {
  uint8_t cc = 0, a = 0, b = 0, dp = 0;
  uint16_t x = 0, y = 0, u = 0, pc = 0;
  // Sixteen-bit registers go high byte first, which puts the PC at indexes 10 and 11, where
  // OnReturn reads it.
  std::vector<uint8_t> PullOrder() const {
    return {cc, a, b, dp, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y), uint8_t(u >> 8), uint8_t(u),
            uint8_t(pc >> 8), uint8_t(pc)};
  }
};

struct Triple {
  uint8_t data;
  uint16_t addr;
};

// Writes the layout that Decode reads: 8 header bytes, then data byte, address high and address
// low for each triple. The count is a single byte, so at most 255 triples can be announced.
core::Bytes Record(uint8_t number, uint16_t pc, uint32_t cycle, const std::vector<Triple>& triples) {
  core::Bytes p = {number,         uint8_t(triples.size()), uint8_t(pc >> 8),   uint8_t(pc),
                   uint8_t(cycle >> 24), uint8_t(cycle >> 16), uint8_t(cycle >> 8), uint8_t(cycle)};
  for (const auto& t : triples) {
    p.push_back(t.data);
    p.push_back(uint8_t(t.addr >> 8));
    p.push_back(uint8_t(t.addr));
  }
  return p;
}

// SWI2 at swiAt with the stack pointer at sp: it pushes PC low at sp-1 down to CC at sp-12.
core::Bytes Swi2(uint16_t swiAt, uint32_t cycle, uint16_t sp, uint8_t num, Frame f) {
  // Replaces whatever PC the caller put in the frame: a call at $2A00 pushes the return address
  // $2A03.
  f.pc = uint16_t(swiAt + 3);
  // The call number sits 2 bytes after the SWI2 address. The second triple is filler that makes
  // the pushed bytes start at index 2, as OnCall expects.
  std::vector<Triple> t = {{num, uint16_t(swiAt + 2)}, {0x00, 0x0000}};
  const auto pulled = f.PullOrder();
  // Counting down puts the PC low byte first, as triple 2 at sp-1, and CC last, as triple 13 at
  // sp-12.
  for (int i = 11; i >= 0; --i) t.push_back({pulled[i], uint16_t(sp - 12 + i)});
  return Record(EVENT_SWI2, swiAt, cycle, t);
}

// RTI with the frame at sp-12 .. sp-1, pulled from CC up to PC low.
core::Bytes Rti(uint16_t rtiAt, uint32_t cycle, uint16_t sp, Frame f) {
  std::vector<Triple> t;
  const auto pulled = f.PullOrder();
  // The PC low byte comes last, as triple 11 at sp-1. That is the address triple 2 has in the
  // matching call, so both give the same key.
  for (int i = 0; i < 12; ++i) t.push_back({pulled[i], uint16_t(sp - 12 + i)});
  return Record(EVENT_RTI, rtiAt, cycle, t);
}

// Builds the expected text straight from the payload bytes, so a mistake in Decode would show up
// as a difference. The address bytes come after the data byte in the payload but before it in the
// text.
std::string TriplesText(const core::Bytes& p) {
  std::string s;
  for (size_t at = 8; at + 3 <= p.size(); at += 3) s += Format(" %02x%02x:%02x", p[at + 1], p[at + 2], p[at]);
  return s;
}

std::string EventLine(const char* name, uint16_t pc, uint32_t cycle, const core::Bytes& p) {
  return Format("C_EVENT \"%s\" $%04x #%d:%s", name, pc, cycle, TriplesText(p));
}

// The message of the panic fn raises, or "" when it returns.
std::string PanicOf(const std::function<void()>& fn) {
  // The count is read before fn runs and put back afterwards, so a panic that a test expects
  // leaves no trace in it.
  const int before = panicCount.load();
  std::string what;
  try {
    fn();
  } catch (const PanicError& e) {
    what = e.what();
  }
  panicCount = before;
  return what;
}

constexpr uint16_t kSwiAt = 0x2A00;
constexpr uint16_t kRetAt = kSwiAt + 3;
constexpr uint16_t kRtiAt = 0xF0E1;  // somewhere in the kernel

// A Level 1 mirror with process 3 current and a path at $2A10.
class Os9EventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetOptionsToDefaults();
    // The previous mirror is kept for TearDown. The new one gets its path and current process
    // before it is published through the_ram.
    saved_ = the_ram.load();
    ram_ = std::make_shared<Coco1Ram>();
    const std::string path = "/dd/cmds/shell\r";
    for (size_t i = 0; i < path.size(); ++i) ram_->Poke1(0x2A10 + i, path[i]);
    SetProcess(3);
    the_ram.store(ram_);
    // The counter runs on from test to test, so expected serials are offsets from this value.
    serial_ = serialNumCounter.load();
    quiet_ = std::make_unique<LogCapture>();
  }
  void TearDown() override {
    // Capturing ends before the previous mirror and the default options come back.
    quiet_.reset();
    the_ram.store(saved_);
    ResetOptionsToDefaults();
  }
  void SetProcess(uint8_t id) {
    // Points the current-process word at a descriptor at $0600, high byte first, then stores the
    // id there. The log lines show it as "<3>".
    ram_->Poke1(L1_D_Proc, 0x06);
    ram_->Poke1(L1_D_Proc + 1, 0x00);
    ram_->Poke1(0x0600 + L1_P_ID, id);
  }

  std::shared_ptr<Coco1Ram> ram_;
  uint32_t serial_ = 0;  // the counter before the test
  Os9Level1 l1_;
  Pending pending_;

 private:
  std::shared_ptr<Rammer> saved_;
  std::unique_ptr<LogCapture> quiet_;  // keeps lines the test does not look at off stderr
};

const Frame kOpenEntry = {.cc = 0x80, .a = 0x01, .x = 0x2A10, .u = 0x1234};
const std::string kOpenCall = "$84 = I$Open ( A=access_mode=01, X=$pathname=2a10=\"/dd/cmds/shell\", )";

TEST_F(Os9EventsTest, CallAndItsReturnArePairedUnderOneSerial) {
  struct Case {
    const char* name;
    Frame ret;
    std::string text;
  };
  // X returns as $2A1B, 11 bytes into the path at $2A10, which leaves "ell" of "/dd/cmds/shell".
  // The error case has the lowest bit of CC set and the error code in B, $D8 = 216.
  const Case cases[] = {
      {"success", {.cc = 0x80, .a = 0x03, .x = 0x2A1B, .pc = kRetAt}, "( RA=path=03, RX=$after_pathname=2a1b=\"ell\", )"},
      {"error", {.cc = 0x81, .b = 0xD8, .x = 0x2A10, .pc = kRetAt},
       "ERROR(=$d8=216.=E$PNNF=) *** Path Name Not Found ***"},
  };
  uint32_t serial = serial_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With the stack pointer at $7FF2 the return address ends at $7FF1, hence the key "2a00_7ff1"
    // in both lines.
    const auto call = Swi2(kSwiAt, 1000, 0x7FF2, 0x84, kOpenEntry);
    const auto ret = Rti(kRtiAt, 5000, 0x7FF2, c.ret);
    LogCapture log;
    OnEvent(call, pending_, l1_);
    ASSERT_EQ(pending_.size(), 1u);
    SetProcess(4);  // the return shows the process current at the return
    OnEvent(ret, pending_, l1_);
    SetProcess(3);
    // One step for each pair: the return is logged under the serial of its call and mints none.
    ++serial;
    // The second line is the pushed frame in pull order, ending in the return address 2a 03. The
    // return line repeats the call's text and cycle, so it can be read without looking back.
    EXPECT_EQ(log.Lines(),
              (Lines{EventLine("EVENT_SWI2", kSwiAt, 1000, call), "80 01 00 00 2a 10 00 00 12 34 2a 03",
                     Format("\n\"<3>\" === OS9_CALL _%d_ \"2a00_7ff1\":  %s #1000 ...... \n", serial, kOpenCall),
                     EventLine("EVENT_RTI", kRtiAt, 5000, ret),
                     Format("\n\"<4>\" === OS9_RETURN _%d_ \"2a00_7ff1\":  %s #1000 --> %s #5000 \n", serial,
                            kOpenCall, c.text)}));
    EXPECT_TRUE(pending_.empty());
  }
  EXPECT_EQ(serialNumCounter.load(), serial);
}

TEST_F(Os9EventsTest, SameCallSiteOnTwoStacksIsMatchedPerStack) {
  LogCapture log;
  // Both calls come from the same address, so only the stack slot in the key keeps them apart.
  OnEvent(Swi2(kSwiAt, 10, 0x4000, 0x84, kOpenEntry), pending_, l1_);
  OnEvent(Swi2(kSwiAt, 20, 0x5000, 0x84, kOpenEntry), pending_, l1_);
  ASSERT_EQ(pending_.size(), 2u);
  ASSERT_TRUE(pending_.contains("2a00_3fff"));
  ASSERT_TRUE(pending_.contains("2a00_4fff"));
  EXPECT_EQ(pending_.at("2a00_3fff").SerialNum, serial_ + 1);
  EXPECT_EQ(pending_.at("2a00_4fff").SerialNum, serial_ + 2);

  // The second caller returns first.
  const Frame ok = {.a = 0x05, .x = 0x2A1B, .pc = kRetAt};
  // Only the entry on the stack at $5000 may go, and the line has to carry the second serial and
  // cycle 20.
  OnEvent(Rti(kRtiAt, 30, 0x5000, ok), pending_, l1_);
  EXPECT_EQ(log.Lines().back(),
            Format("\n\"<3>\" === OS9_RETURN _%d_ \"2a00_4fff\":  %s #20 --> ( RA=path=05, "
                   "RX=$after_pathname=2a1b=\"ell\", ) #30 \n",
                   serial_ + 2, kOpenCall));
  EXPECT_EQ(pending_.size(), 1u);
  OnEvent(Rti(kRtiAt, 40, 0x4000, ok), pending_, l1_);
  EXPECT_TRUE(log.Lines().back().starts_with(Format("\n\"<3>\" === OS9_RETURN _%d_ \"2a00_3fff\":  ", serial_ + 1)));
  EXPECT_TRUE(pending_.empty());
}

TEST_F(Os9EventsTest, ReturnWithoutPendingCallIsLoggedAndChangesNothing) {
  OnEvent(Swi2(kSwiAt, 10, 0x4000, 0x84, kOpenEntry), pending_, l1_);
  // A copy, so that the map can be compared after each unmatched return.
  const Pending before = pending_;
  struct Case {
    const char* name;
    uint16_t sp, pc;
    const char* key;
  };
  // Each case changes one half of the key: $4100 - 1 gives 40ff, $2A04 - 3 gives 2a01, and 1 - 3
  // wraps to fffffffe. The last is eight digits long because %04x sets only a minimum width.
  const Case cases[] = {
      {"other stack slot", 0x4100, kRetAt, "2a00_40ff"},
      {"other return address", 0x4000, kRetAt + 1, "2a01_3fff"},
      {"return address below 3 wraps as 32 bits", 0x4000, 0x0001, "fffffffe_3fff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ret = Rti(kRtiAt, 77, c.sp, {.pc = c.pc});
    LogCapture log;
    OnEvent(ret, pending_, l1_);
    EXPECT_EQ(log.Lines(), (Lines{EventLine("EVENT_RTI", kRtiAt, 77, ret),
                                  Format("\n\"<3>\" === OS9_RETURN _0_ \"%s\":xxxxxxx #77 \n", c.key)}));
    EXPECT_EQ(pending_.size(), before.size());
    EXPECT_EQ(pending_.at("2a00_3fff").SerialNum, before.at("2a00_3fff").SerialNum);
  }
}

TEST_F(Os9EventsTest, CallsWithoutReturnStayPendingAndANewCallReplacesTheSlot) {
  OnEvent(Swi2(kSwiAt, 10, 0x4000, 0x06, {}), pending_, l1_);  // F$Exit: never returns
  ASSERT_EQ(pending_.size(), 1u);
  // Refers to the map entry itself. The next call assigns over that entry, so all checks through
  // rec come before it.
  const EventRec& rec = pending_.at("2a00_3fff");
  EXPECT_EQ(rec.Number, EVENT_SWI2);
  EXPECT_EQ(rec.Os9Num, 0x06);
  EXPECT_EQ(rec.PC, kSwiAt);
  EXPECT_EQ(rec.Cycle, 10u);
  EXPECT_EQ(rec.Datas.size(), SWI2_TRIPLES);
  EXPECT_EQ(rec.Addrs[2], 0x3FFFu);
  // The last pushed byte, CC, lies at $4000 - 12 = $3FF4.
  EXPECT_EQ(rec.Addrs[13], 0x3FF4u);
  EXPECT_TRUE(rec.Call.starts_with("$06 = F$Exit ( "));

  // A later process reuses the call site and the stack slot.
  OnEvent(Swi2(kSwiAt, 90, 0x4000, 0x84, kOpenEntry), pending_, l1_);
  ASSERT_EQ(pending_.size(), 1u);
  EXPECT_EQ(pending_.at("2a00_3fff").Call, kOpenCall);
  // The second call took a serial of its own and replaced the first one under the same key.
  EXPECT_EQ(pending_.at("2a00_3fff").SerialNum, serial_ + 2);
}

TEST_F(Os9EventsTest, PendingCallsAreBoundedByDroppingTheOldest) {
  LogCapture log;
  // Call sites 4 bytes apart give 1024 different keys on one stack slot; the last is $1000 + 4 *
  // 1023 = $1FFC, still within 16 bits.
  for (size_t i = 0; i < PENDING_CALLS_LIMIT; ++i)
    OnEvent(Swi2(uint16_t(0x1000 + 4 * i), 1, 0x8000, 0x84, kOpenEntry), pending_, l1_);
  ASSERT_EQ(pending_.size(), PENDING_CALLS_LIMIT);

  // At the limit, a call into a slot already held drops nothing.
  OnEvent(Swi2(0x1004, 2, 0x8000, 0x84, kOpenEntry), pending_, l1_);
  EXPECT_EQ(pending_.size(), PENDING_CALLS_LIMIT);
  // The call at $1000 has the lowest serial, so it would have been the one to go.
  EXPECT_TRUE(pending_.contains("1000_7fff"));

  // This key is new and the map is full, so one entry has to leave.
  OnEvent(Swi2(0x0100, 3, 0x8000, 0x84, kOpenEntry), pending_, l1_);
  EXPECT_EQ(pending_.size(), PENDING_CALLS_LIMIT);
  EXPECT_FALSE(pending_.contains("1000_7fff"));
  EXPECT_TRUE(pending_.contains("0100_7fff"));
  EXPECT_TRUE(pending_.contains("1004_7fff"));
  // The drop is logged after the new call's own line, so it is the last line captured.
  EXPECT_EQ(log.Lines().back(),
            Format("OS9_CALL _%d_ \"1000_7fff\" dropped: %d calls pending without a return", serial_ + 1,
                   PENDING_CALLS_LIMIT));

  // Its return, should it come after all, is one without a call.
  OnEvent(Rti(kRtiAt, 4, 0x8000, {.pc = 0x1003}), pending_, l1_);
  EXPECT_EQ(log.Lines().back(), "\n\"<3>\" === OS9_RETURN _0_ \"1000_7fff\":xxxxxxx #4 \n");
}

TEST_F(Os9EventsTest, OtherEventNumbersOnlyLogTheirRecord) {
  // The highest cycle count checks that four bytes are put together and printed unsigned.
  const auto rec = Record(0x82, 0x1234, 0xFFFFFFFF, {{0x01, 0x00FF}, {0xEF, 0xABCD}});
  LogCapture log;
  OnEvent(rec, pending_, l1_);
  EXPECT_EQ(log.Lines(), Lines{"C_EVENT \"C_LOGGING_0\" $1234 #4294967295: 00ff:01 abcd:ef"});
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(serialNumCounter.load(), serial_);

  LogCapture log2;
  EXPECT_EQ(PanicOf([&] { OnEvent(Record(0x90, 0, 0, {}), pending_, l1_); }), "PANIC: Unknown event number: 144.");
  // The number is looked up before the C_EVENT line is written, so an unknown one leaves no line.
  EXPECT_TRUE(log2.Lines().empty());
}

TEST_F(Os9EventsTest, LengthIsCheckedAfterTheRecordIsHandled) {
  auto call = Swi2(kSwiAt, 10, 0x4000, 0x84, kOpenEntry);
  ASSERT_EQ(call.size(), 8u + 3 * 14);
  EXPECT_EQ(PanicOf([&] { OnEvent(call, pending_, l1_); }), "");
  // Emptied so that the single entry counted below can only come from the overlong record.
  pending_.clear();

  // One byte more than the 14 triples need: 51 instead of 50.
  call.push_back(0x00);
  LogCapture log;
  EXPECT_EQ(PanicOf([&] { OnEvent(call, pending_, l1_); }), "PANIC: ...AssertEQ fails: 51 vs 50");
  EXPECT_EQ(pending_.size(), 1u) << "the call was filed before the check";
  EXPECT_TRUE(log.Lines().at(2).find("OS9_CALL") != std::string::npos);
}

TEST_F(Os9EventsTest, RecordsThatCannotBeDecodedReadNothingPastTheirEnd) {
  const auto full = Swi2(kSwiAt, 10, 0x4000, 0x84, kOpenEntry);
  struct Cut {
    const char* name;
    core::Bytes payload;
    const char* panic;
  };
  // Below 2 bytes there is no triple count and 8 is the length wanted. The other two cuts still
  // hold the count 14, so they are measured against 50.
  const Cut cuts[] = {
      {"empty", {}, "PANIC: ...AssertEQ fails: 0 vs 8"},
      {"number only", {EVENT_SWI2}, "PANIC: ...AssertEQ fails: 1 vs 8"},
      {"header cut", core::Bytes(full.begin(), full.begin() + 7), "PANIC: ...AssertEQ fails: 7 vs 50"},
      {"last triple cut", core::Bytes(full.begin(), full.end() - 1), "PANIC: ...AssertEQ fails: 49 vs 50"},
  };
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(PanicOf([&] { OnEvent(c.payload, pending_, l1_); }), c.panic);
    for (const auto& line : log.Lines()) EXPECT_FALSE(line.starts_with("C_EVENT")) << line;
    EXPECT_TRUE(pending_.empty());
  }

  // Whole records with fewer triples than a call or a return holds are logged and not traced.
  struct Few {
    const char* name;
    core::Bytes payload;
    const char* note;
  };
  const Few few[] = {
      {"call of 13 triples", Record(EVENT_SWI2, kSwiAt, 1, std::vector<Triple>(13, {0x84, 0x3FFF})),
       "C_EVENT \"EVENT_SWI2\" with 13 triples, not 14: not traced"},
      {"call without triples", Record(EVENT_SWI2, kSwiAt, 1, {}),
       "C_EVENT \"EVENT_SWI2\" with 0 triples, not 14: not traced"},
      {"return of 11 triples", Record(EVENT_RTI, kRtiAt, 1, std::vector<Triple>(11, {0x00, 0x3FFF})),
       "C_EVENT \"EVENT_RTI\" with 11 triples, not 12: not traced"},
  };
  // One call is left pending, so an unchanged size of 1 shows that short records neither file a
  // call nor remove one.
  OnEvent(full, pending_, l1_);
  const uint32_t serial = serialNumCounter.load();
  for (const auto& c : few) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    EXPECT_EQ(PanicOf([&] { OnEvent(c.payload, pending_, l1_); }), "");
    // The record's own C_EVENT line comes first, then the note that it is not traced.
    EXPECT_EQ(log.Lines().size(), 2u);
    EXPECT_EQ(log.Lines().back(), c.note);
    EXPECT_EQ(pending_.size(), 1u);
  }
  // Short calls are turned away before OnCall, so they use up no serial numbers.
  EXPECT_EQ(serialNumCounter.load(), serial);
}

TEST_F(Os9EventsTest, PlainStopsOnACallAndFilesNothing) {
  Plain plain;
  // FormatCall panics before OnCall reaches its insertion, so the map stays empty although a
  // serial has already been taken.
  EXPECT_EQ(PanicOf([&] { OnEvent(Swi2(kSwiAt, 1, 0x4000, 0x84, kOpenEntry), pending_, plain); }),
            "PANIC: Plain: FormatCall");
  EXPECT_TRUE(pending_.empty());
}

}  // namespace
