/*
 * Checks encoding, decoding and the decode errors against fixed byte vectors, then with seeded
 * random messages and with four threads at once. Small helpers build buffers from hex text and
 * ranges, and tables of cases drive most tests. The checksum setting is one process-wide flag that
 * both Encode and Decode read, so a guard object must stay alive across both calls. A test without
 * a guard runs with checksums on.
 */
#include "cobs/cobs.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/format.h"

namespace cobs {
namespace {

using core::Bytes;

// Sets the checksum setting for one test and puts the default back.
class Checksums {
 public:
  // The destructor stores true instead of the earlier value, so guards must not be nested: the end
  // of an inner one would switch checksums on for the rest of the outer one's scope.
  explicit Checksums(bool on) { UseChecksums.store(on); }
  ~Checksums() { UseChecksums.store(true); }
};

// "03 B2 81" -> {0x03, 0xB2, 0x81}
Bytes Hex(const std::string& s) {
  Bytes b;
  std::istringstream in(s);
  // Tokens are split at whitespace; std::stoul throws on one that is not hex, and the cast keeps
  // only the low 8 bits.
  std::string tok;
  while (in >> tok) b.push_back(static_cast<uint8_t>(std::stoul(tok, nullptr, 16)));
  return b;
}

// from, from+1, ..., to
Bytes Range(int from, int to) {
  Bytes b;
  // The counter is an int so that a range ending at 0xFF stops; a uint8_t would wrap to 0 and loop
  // forever.
  for (int i = from; i <= to; ++i) b.push_back(static_cast<uint8_t>(i));
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// Comparing hex text instead of buffers makes a failed expectation print both sides as bytes, such
// as "b2 81 00 cc".
std::string Show(const Bytes& b) { return core::Format("% x", b); }

struct Vector {
  const char* name;
  Bytes message;
  Bytes frame;
};

// The common reference examples of the stuffing, with no checksum byte. A
// final block of 254 non-zero bytes gets its own closing code byte 0x01.
std::vector<Vector> plainVectors() {
  // In "zero inside", code 03 covers 11 22, and the zero's place is taken by the next code, 02,
  // which covers 33. In "508 non-zero", both blocks of 254 fill up, so a lone 01 follows the
  // second.
  return {
      {"empty", {}, Hex("01")},
      {"one zero", Hex("00"), Hex("01 01")},
      {"two zeros", Hex("00 00"), Hex("01 01 01")},
      {"zero both ends", Hex("00 11 00"), Hex("01 02 11 01")},
      {"zero inside", Hex("11 22 00 33"), Hex("03 11 22 02 33")},
      {"no zero", Hex("11 22 33 44"), Hex("05 11 22 33 44")},
      {"trailing zeros", Hex("11 00 00 00"), Hex("02 11 01 01 01")},
      {"254 non-zero", Range(0x01, 0xFE), Cat({Hex("FF"), Range(0x01, 0xFE), Hex("01")})},
      {"zero then 254 non-zero", Cat({Hex("00"), Range(0x01, 0xFE)}),
       Cat({Hex("01 FF"), Range(0x01, 0xFE), Hex("01")})},
      {"255 non-zero", Range(0x01, 0xFF), Cat({Hex("FF"), Range(0x01, 0xFE), Hex("02 FF")})},
      {"254 non-zero then zero", Cat({Range(0x02, 0xFF), Hex("00")}),
       Cat({Hex("FF"), Range(0x02, 0xFF), Hex("01 01")})},
      {"253 non-zero, zero, one", Cat({Range(0x03, 0xFF), Hex("00 01")}),
       Cat({Hex("FE"), Range(0x03, 0xFF), Hex("02 01")})},
      {"508 non-zero", Bytes(508, 0x41), Cat({Hex("FF"), Bytes(254, 0x41), Hex("FF"), Bytes(254, 0x41), Hex("01")})},
  };
}

TEST(Cobs, PlainVectors) {
  Checksums off(false);
  for (const auto& v : plainVectors()) {
    EXPECT_EQ(Show(Encode(v.message)), Show(v.frame)) << v.name;
    auto got = Decode(v.frame);
    ASSERT_TRUE(got.ok()) << v.name << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), Show(v.message)) << v.name;
  }
}

// Encode never produces these frames, but Decode takes them: an 0xFF block adds no zero after it,
// and a final 01 would add no byte either, so both forms give the same message.
TEST(Cobs, DecodesFinalFullBlockWithoutClosingCode) {
  Checksums off(false);
  const struct {
    const char* name;
    Bytes frame;
    Bytes message;
  } cases[] = {
      {"254 non-zero", Cat({Hex("FF"), Range(0x01, 0xFE)}), Range(0x01, 0xFE)},
      {"zero then 254 non-zero", Cat({Hex("01 FF"), Range(0x01, 0xFE)}), Cat({Hex("00"), Range(0x01, 0xFE)})},
      {"508 non-zero", Cat({Hex("FF"), Bytes(254, 0x41), Hex("FF"), Bytes(254, 0x41)}), Bytes(508, 0x41)},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.frame);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), Show(c.message)) << c.name;
  }
}

TEST(Cobs, ChecksumVectors) {
  // 253 * 0x41 is 0x3D in its low 8 bits, so the check byte is 0xC2. Being non-zero, it is the
  // 254th byte of the run and fills the block.
  const uint8_t check253 = static_cast<uint8_t>(~(253 * 0x41));
  // For "hello", B2 + 81 + 00 is 0x33 in 8 bits and its complement is CC. A message summing to
  // 0xFF gets a zero check byte, which is stuffed like any other zero and shows up as the final
  // 01.
  const struct {
    const char* name;
    bool checksums;
    Bytes message;
    Bytes frame;
  } cases[] = {
      {"hello", true, Hex("B2 81 00"), Hex("03 B2 81 02 CC")},
      {"hello, no checksum", false, Hex("B2 81 00"), Hex("03 B2 81 01")},
      {"key A", true, Hex("41"), Hex("03 41 BE")},
      {"empty", true, {}, Hex("02 FF")},
      {"checksum is the 254th byte", true, Bytes(253, 0x41),
       Cat({Hex("FF"), Bytes(253, 0x41), Bytes{check253}, Hex("01")})},
      {"checksum byte is zero", true, Hex("FF"), Hex("02 FF 01")},
      {"message sums to 0xFF", true, Hex("F0 0F"), Hex("03 F0 0F 01")},
  };
  for (const auto& c : cases) {
    // Built inside the loop, so the guard is gone before the next case sets its own value.
    Checksums set(c.checksums);
    EXPECT_EQ(Show(Encode(c.message)), Show(c.frame)) << c.name;
    // Its frame unstuffs to the check byte FF alone, and Decode wants at least two bytes;
    // DecodeErrors holds the same frame.
    if (c.message.empty()) continue;  // an empty message never passes the check
    auto got = Decode(c.frame);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(Show(*got), Show(c.message)) << c.name;
  }
}

TEST(Cobs, DecodeErrors) {
  const std::string zeroPayload = "cobs: unexpected zero byte in payload";
  const std::string pastEnd = "cobs: code byte points past end of payload";
  const std::string zeroData = "cobs: unexpected zero byte in data";
  const std::string mismatch = "cobs: checksum mismatch";
  // The long tails of 01 leave enough room for the decoder's 16-byte move on little-endian hosts.
  // Code 0x11 means 16 data bytes and 0x09 means 8, so those zeros sit in the last byte of a
  // loaded word. A zero just after a block must instead be reported as a bad code byte. Stuffing
  // errors come before the checksum test, even with checksums on.
  const struct {
    const char* name;
    bool checksums;
    Bytes frame;
    std::string want;
  } cases[] = {
      {"first byte zero", false, Hex("00 11"), zeroPayload},
      {"lone zero", true, Hex("00"), zeroPayload},
      {"zero code after a block", false, Hex("02 11 00 11"), zeroPayload},
      {"code past end", false, Hex("05 11 22"), pastEnd},
      {"second code past end", false, Hex("02 11 03 22"), pastEnd},
      {"full block cut short", false, Cat({Hex("FF"), Bytes(253, 0x41)}), pastEnd},
      {"zero inside a block", false, Hex("03 11 00"), zeroData},
      {"zero inside a later block", true, Hex("02 11 04 22 00 33"), zeroData},
      // Short blocks well inside a longer frame.
      {"zero inside a short block", false, Cat({Hex("03 11 00"), Bytes(20, 0x01)}), zeroData},
      {"zero as 16th byte of a block", false, Cat({Hex("11"), Bytes(15, 0x41), Hex("00"), Bytes(5, 0x01)}), zeroData},
      {"zero as 8th byte of a block", false, Cat({Hex("09"), Bytes(7, 0x41), Hex("00"), Bytes(12, 0x01)}), zeroData},
      {"zero right after a short block", false, Cat({Hex("03 11 22 00"), Bytes(20, 0x01)}), zeroPayload},
      {"zero right after a 16-byte block", false, Cat({Hex("11"), Bytes(16, 0x41), Hex("00"), Bytes(5, 0x01)}),
       zeroPayload},
      {"changed data byte", true, Hex("03 B2 82 02 CC"), mismatch},
      {"changed checksum byte", true, Hex("03 B2 81 02 CD"), mismatch},
      {"sent without checksum", true, Hex("03 B2 81 01"), mismatch},
      {"empty frame", true, {}, mismatch},
      {"empty message", true, Hex("01"), mismatch},
      {"checksum alone", true, Hex("02 FF"), mismatch},
      {"one zero byte", true, Hex("01 01"), mismatch},
  };
  for (const auto& c : cases) {
    Checksums set(c.checksums);
    auto got = Decode(c.frame);
    // The streamed text is evaluated only if the assertion fails, so value() is not called on an
    // error result.
    ASSERT_FALSE(got.ok()) << c.name << " decoded to " << Show(got.value());
    EXPECT_EQ(got.error().Message(), c.want) << c.name;
    EXPECT_EQ(core::Format("COBS decode err: %v", got.error()), "COBS decode err: " + c.want) << c.name;
  }
}

TEST(Cobs, WithoutChecksumsTheChecksumByteStays) {
  Checksums off(false);
  auto got = Decode(Hex("03 B2 81 02 CC"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(Show(*got), "b2 81 00 cc");
  // With checksums on, the same empty frame is a mismatch.
  auto empty = Decode({});
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

// The check is an 8-bit sum: any one changed byte shows, two changes that
// cancel out do not.
TEST(Cobs, ChecksumDetectsOneChangedByte) {
  Checksums on(true);
  const Bytes message = Hex("B4 08 01 12 04 72 65 61 64 18 03 28 80 02");
  const Bytes frame = Encode(message);
  ASSERT_EQ(frame.size(), message.size() + 2);  // no zero inside: one block
  // Byte 0 is the block's code, not data, so changing it would break the framing instead of the
  // sum.
  for (size_t i = 1; i < frame.size(); ++i) {
    // Modulo 256 these add 1, flip the top bit and subtract 1; none is 0, so the sum must move
    // away from 0xFF.
    for (int delta : {1, 0x80, 0xFF}) {
      Bytes bad = frame;
      bad[i] = static_cast<uint8_t>(bad[i] + delta);
      // A zero here would be rejected by the unstuffing, with a different error, before the sum is
      // looked at.
      if (bad[i] == 0) continue;
      auto got = Decode(bad);
      ASSERT_FALSE(got.ok()) << "byte " << i << " +" << delta;
      EXPECT_EQ(got.error().Message(), "cobs: checksum mismatch") << "byte " << i << " +" << delta;
    }
  }
  // B2 became B3 and 81 became 80, so the sum is still 0x33 and CC still matches.
  auto cancelled = Decode(Hex("03 B3 80 02 CC"));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Message();
  EXPECT_EQ(Show(*cancelled), "b3 80 00");
}

// Messages whose zeros fall at and around block boundaries, of many lengths.
Bytes randomMessage(std::mt19937& rng, size_t n) {
  const int zeroEvery[] = {0, 1, 2, 4, 50, 253, 254, 255, 1000};
  // 0 means no zeros and 1 means nothing but zeros; any other value puts a zero at about one
  // position in that many.
  const int every = zeroEvery[rng() % std::size(zeroEvery)];
  Bytes b(n);
  for (auto& x : b) {
    x = static_cast<uint8_t>(1 + rng() % 255);
    if (every != 0 && rng() % every == 0) x = 0;
  }
  return b;
}

TEST(Cobs, RoundTrips) {
  std::mt19937 rng(1234);
  for (bool checksums : {false, true}) {
    Checksums set(checksums);
    for (int i = 0; i < 2000; ++i) {
      // The first 1100 rounds take each length from 1 to 1100 once, passing four block limits;
      // later ones are random up to 6000. Length 0 is left out because it cannot round-trip with
      // checksums on.
      const size_t n = 1 + (i < 1100 ? i : rng() % 6000);
      const Bytes message = randomMessage(rng, n);
      const Bytes before = message;
      const Bytes frame = Encode(message);
      EXPECT_EQ(message, before) << "caller's buffer changed";
      const size_t stuffed = n + (checksums ? 1 : 0);
      // One code byte, plus one for each full 254 bytes: 254 stuffed bytes give at most 256.
      ASSERT_LE(frame.size(), stuffed + stuffed / 254 + 1) << n;
      ASSERT_EQ(std::count(frame.begin(), frame.end(), 0), 0) << "zero in frame, n=" << n;
      auto got = Decode(frame);
      ASSERT_TRUE(got.ok()) << "n=" << n << " checksums=" << checksums << ": " << got.error().Message();
      ASSERT_EQ(*got, message) << "n=" << n << " checksums=" << checksums;
    }
  }
}

// Framing runs in the session writer, probes and one-shot connections at once.
TEST(Cobs, ConcurrentUse) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value since the loop changes it, while failures is shared and therefore
    // atomic. The threads only read the checksum flag, which stays at its default.
    threads.emplace_back([t, &failures] {
      std::mt19937 rng(t);
      for (int i = 0; i < 500; ++i) {
        const Bytes message = randomMessage(rng, 1 + rng() % 600);
        auto got = Decode(Encode(message));
        if (!got.ok() || *got != message) ++failures;
      }
    });
  }
  // Joining first makes the count final and keeps failures alive for as long as a thread uses it.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace cobs
