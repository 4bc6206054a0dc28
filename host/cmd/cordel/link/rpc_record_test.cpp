/*
 * Holds the record encoding to fixed byte sequences and checks how the decoders take unusual
 * input. The worked tables go from record to bytes and back, so a matching change to encoder and
 * decoder, which a round trip alone would miss, still fails. Random records then cover mixes of
 * lengths, signs and empty fields.
 */
#include "link/rpc_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using core::Bytes;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Joins pieces so that a row can mix literal bytes, texts and long runs such as Bytes(20, 0x80).
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(RpcRecord, WorkedRequests) {
  RpcRequest label;
  label.Method = "get-label";
  label.Serial = 900001;
  RpcRequest ram;
  ram.Method = "get-ram";
  ram.Serial = 7;
  ram.Length = 256;
  ram.Offset = 0x400;
  // In the first row 0x0A is field 1 as a byte string and 0x09 its length; 0x11 is field 2 as a
  // number, and 900001 splits into A1 F7 36. In the second 0x39 and 0x49 are fields 7 and 9, with
  // 256 as 80 02 and 0x400 as 80 08.
  struct Case {
    const char* name;
    RpcRequest req;
    Bytes want;
  } cases[] = {
      {"get-label", label,
       {0x0A, 0x09, 0x67, 0x65, 0x74, 0x2D, 0x6C, 0x61, 0x62, 0x65, 0x6C, 0x11, 0xA1, 0xF7, 0x36, 0x00}},
      {"get-ram", ram,
       {0x0A, 0x07, 0x67, 0x65, 0x74, 0x2D, 0x72, 0x61, 0x6D, 0x11, 0x07, 0x39, 0x80, 0x02, 0x49, 0x80, 0x08,
        0x00}},
      {"all zero", RpcRequest{}, {0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRpcRequest(c.req), c.want);
    EXPECT_EQ(DecodeRpcRequest(c.want), c.req);
  }
}

TEST(RpcRecord, WorkedResponses) {
  RpcResponse fail;
  fail.Status = 3;
  fail.Message = "no";
  fail.Serial = 1;
  struct Case {
    const char* name;
    RpcResponse resp;
    Bytes want;
  } cases[] = {
      {"all zero", RpcResponse{}, {0x00}},
      // Status and Message share field 1 and are told apart by kind.
      {"status and message", fail, {0x09, 0x03, 0x0A, 0x02, 'n', 'o', 0x11, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeRpcResponse(c.resp), c.want);
    EXPECT_EQ(DecodeRpcResponse(c.want), c.resp);
  }
}

TEST(RpcRecord, VarInts) {
  // 127 is the last value in one byte and 128 the first in two. 12857 is 100 * 128 + 57, so it
  // gives 0x39 with the top bit set, then 0x64. The largest value needs nine full groups and one
  // more bit.
  struct Case {
    uint64_t v;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {2, {0x02}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {129, {0x81, 0x01}},
      {300, {0xAC, 0x02}},
      {12857, {0xB9, 0x64}},
      {std::numeric_limits<uint64_t>::max(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes buf;
    putVarInt(buf, c.v);
    EXPECT_EQ(buf, c.want);
    size_t pos = 0;
    EXPECT_EQ(getVarInt(buf, pos), c.v);
    EXPECT_EQ(pos, buf.size());
  }
}

TEST(RpcRecord, NegativeNumbersTakeTenBytes) {
  // The value is widened to 64 bits with its sign, so the smallest int32_t also fills ten bytes,
  // while the largest needs only five. The leading 0x49 is the tag of Offset.
  struct Case {
    int32_t v;
    Bytes want;
  } cases[] = {
      {-1, {0x49, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},
      {std::numeric_limits<int32_t>::min(),
       {0x49, 0x80, 0x80, 0x80, 0x80, 0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00}},
      {std::numeric_limits<int32_t>::max(), {0x49, 0xFF, 0xFF, 0xFF, 0xFF, 0x07, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    RpcRequest r;
    r.Offset = c.v;
    Bytes enc = EncodeRpcRequest(r);
    EXPECT_EQ(enc, c.want);
    EXPECT_EQ(DecodeRpcRequest(enc).Offset, c.v);
  }
}

TEST(RpcRecord, ReaderRules) {
  RpcResponse serial5;
  serial5.Serial = 5;
  RpcResponse statusMsg;
  statusMsg.Status = -2;
  statusMsg.Message = "bad";
  RpcResponse beforeCut;
  beforeCut.Serial = 9;
  beforeCut.Size = 4;
  // Byte strings are passed over by length: after 0x62 (field 12) the 0x00 among the three bytes
  // does not close the record. In the five-byte number the last group sets bit 32, which the cut
  // to 32 bits drops, leaving 5. The huge length is 2^64 - 1, which added to a position would wrap
  // round. The overlong number must be consumed whole, or the fields after it would be read from
  // the wrong place.
  struct Case {
    const char* name;
    Bytes in;
    RpcResponse want;
  } cases[] = {
      {"empty input", {}, RpcResponse{}},
      {"no closing tag", {0x11, 0x05}, serial5},
      {"bytes after the closing tag ignored", {0x11, 0x05, 0x00, 0x19, 0x07}, serial5},
      {"kind 3 tag passed over alone", {0x0B, 0x11, 0x05, 0x00}, serial5},
      {"kinds 0 and 4..7 passed over alone", {0x10, 0x14, 0x15, 0x16, 0x17, 0x11, 0x05}, serial5},
      {"unknown byte-string field skipped whole", {0x62, 0x03, 0x11, 0x07, 0x00, 0x11, 0x05}, serial5},
      {"unknown number field dropped", {0x61, 0xAC, 0x02, 0x11, 0x05}, serial5},
      {"string on a number field skipped", Cat({{0x12, 0x01, 0x11}, {0x11, 0x05}}), serial5},
      {"repeated field keeps the last", {0x11, 0x01, 0x11, 0x05}, serial5},
      {"more than five bytes keeps the low 32 bits", {0x11, 0x85, 0x80, 0x80, 0x80, 0x10}, serial5},
      {"status and message both read", Cat({{0x09}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
                                           {0x0A, 0x03}, Str("bad")}),
       statusMsg},
      {"number cut short keeps its groups", {0x11, 0x85}, serial5},
      {"length past the end keeps earlier fields", {0x11, 0x09, 0x29, 0x04, 0x22, 0x05, 'a', 'b'}, beforeCut},
      {"huge length does not wrap",
       {0x11, 0x09, 0x29, 0x04, 0x22, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 'a'},
       beforeCut},
      {"overlong number consumed, high groups dropped",
       Cat({{0x11, 0x85}, Bytes(20, 0x80), {0x7F, 0x29, 0x00, 0x11, 0x05}}), serial5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeRpcResponse(c.in), c.want);
  }
}

TEST(RpcRecord, RequestFieldTable) {
  // Every request field by its wire number; numbers on text fields and texts
  // on number fields are skipped.
  Bytes in = Cat({{0x0A, 0x01, 'm'}, {0x10 | 1, 0x02}, {0x1A, 0x01, 'p'}, {0x22, 0x01, 'q'}, {0x29, 0x05},
                  {0x31, 0x06}, {0x39, 0x07}, {0x42, 0x02, 0xDE, 0xAD}, {0x49, 0x09}, {0x51, 0x0A},
                  {0x09, 0x63}, {0x2A, 0x01, 'x'}, {0x41, 0x01}});
  // Each number equals its field number, so two swapped fields would show. The mismatched kinds
  // come last in the input, where they would overwrite good values if taken.
  RpcRequest want;
  want.Method = "m";
  want.Serial = 2;
  want.Path = "p";
  want.Path2 = "q";
  want.Handle = 5;
  want.Flags = 6;
  want.Length = 7;
  want.Data = {0xDE, 0xAD};
  want.Offset = 9;
  want.Whence = 10;
  EXPECT_EQ(DecodeRpcRequest(in), want);
}

std::string RandomText(std::mt19937& rng) {
  // A third or so come out empty, to test fields left out; texts above 127 bytes need a two-byte
  // length.
  std::string s(rng() % 3 == 0 ? 0 : rng() % 300, '\0');
  for (auto& ch : s) ch = static_cast<char>(rng());
  return s;
}
int32_t RandomNumber(std::mt19937& rng) {
  // Mixes zeros, small values and the full 32-bit range, where about half are negative.
  switch (rng() % 4) {
    case 0: return 0;
    case 1: return static_cast<int32_t>(rng() % 200);
    default: return static_cast<int32_t>(rng());
  }
}

TEST(RpcRecord, RandomRoundTrips) {
  // The fixed seed makes a failure repeatable, and the printed i tells which record it was.
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; ++i) {
    RpcRequest q;
    q.Method = RandomText(rng);
    q.Serial = RandomNumber(rng);
    q.Path = RandomText(rng);
    q.Path2 = RandomText(rng);
    q.Handle = RandomNumber(rng);
    q.Flags = RandomNumber(rng);
    q.Length = RandomNumber(rng);
    q.Offset = RandomNumber(rng);
    q.Whence = RandomNumber(rng);
    std::string d = RandomText(rng);
    q.Data.assign(d.begin(), d.end());
    Bytes qe = EncodeRpcRequest(q);
    ASSERT_EQ(qe.back(), 0);
    ASSERT_EQ(DecodeRpcRequest(qe), q) << i;

    RpcResponse p;
    p.Status = RandomNumber(rng);
    p.Message = RandomText(rng);
    p.Serial = RandomNumber(rng);
    p.Handle = RandomNumber(rng);
    p.Size = RandomNumber(rng);
    p.IsDir = RandomNumber(rng);
    d = RandomText(rng);
    p.Data.assign(d.begin(), d.end());
    Bytes pe = EncodeRpcResponse(p);
    ASSERT_EQ(DecodeRpcResponse(pe), p) << i;
    // A reader needs no closing tag.
    pe.pop_back();
    ASSERT_EQ(DecodeRpcResponse(pe), p) << i;
  }
}

}  // namespace
