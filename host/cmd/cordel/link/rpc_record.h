// The two records of remote calls over the link, and their tagged encoding:
// one tag byte per field (field number * 8 + kind), LEB128 numbers and
// length-prefixed byte strings, closed by a 0x00 tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/format.h"

// Kinds: the low three bits of a tag.
inline constexpr uint8_t KIND_INT = 1;  // an unsigned LEB128 number
inline constexpr uint8_t KIND_STR = 2;  // a LEB128 length, then that many bytes
inline constexpr uint8_t KIND_MSG = 3;  // declared, never written; skipped like any unknown kind

struct RpcRequest {
  std::string Method;  // 1
  int32_t Serial = 0;  // 2
  std::string Path;    // 3
  std::string Path2;   // 4
  int32_t Handle = 0;  // 5
  int32_t Flags = 0;   // 6
  int32_t Length = 0;  // 7
  int32_t Offset = 0;  // 9
  int32_t Whence = 0;  // 10
  core::Bytes Data;    // 8

  bool operator==(const RpcRequest&) const = default;
};

struct RpcResponse {
  int32_t Status = 0;     // 1, number kind
  core::Outside Message;  // 1, byte-string kind; a board's text shows escaped in lines
  int32_t Serial = 0;     // 2
  int32_t Handle = 0;     // 3
  core::Bytes Data;       // 4
  int32_t Size = 0;       // 5
  int32_t IsDir = 0;      // 6

  bool operator==(const RpcResponse&) const = default;
};

// Writing helpers; each appends to buf.
void putVarInt(core::Bytes& buf, uint64_t v);
// Numbers are sign-extended, so a negative one takes ten bytes.
void putInt(core::Bytes& buf, int field, int64_t v);
void putStr(core::Bytes& buf, int field, std::string_view s);
void putBytes(core::Bytes& buf, int field, std::span<const uint8_t> b);

// Reads one LEB128 number at pos and moves pos past it. It never reads past
// the end: a number cut short keeps the groups read so far, and groups beyond
// 64 bits are consumed but add nothing.
uint64_t getVarInt(std::span<const uint8_t> b, size_t& pos);

// Zero numbers and empty texts and bytes are left out.
core::Bytes EncodeRpcRequest(const RpcRequest& r);
core::Bytes EncodeRpcResponse(const RpcResponse& r);

// Decoding never fails: unknown fields and kinds are skipped, and a byte
// string whose length runs past the end ends the record there. Data is a copy,
// so the record outlives the input.
RpcRequest DecodeRpcRequest(std::span<const uint8_t> b);
RpcResponse DecodeRpcResponse(std::span<const uint8_t> b);
