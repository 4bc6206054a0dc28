/*
 * Writes the two call records as tagged fields and reads them back. An encoder appends the fields
 * that hold something, in rising field number, and a closing 0 byte; a decoder hands walkFields
 * one callback for numbers and one for byte strings, each storing the fields it knows. The kind
 * picks the callback before the field number is looked at, which lets a number and a text share
 * one number.
 */
#include "link/rpc_record.h"

namespace {

// The whole tag must fit in one byte, so field can be at most 31. Field 10 as a number gives 10 *
// 8 + 1 = 0x51.
void putTag(core::Bytes& buf, int field, uint8_t kind) {
  buf.push_back(static_cast<uint8_t>(field << 3 | kind));
}

// Walks the fields of a record, calling onInt(field, value) for numbers and
// onStr(field, bytes) for byte strings.
template <class OnInt, class OnStr>
void walkFields(std::span<const uint8_t> b, OnInt onInt, OnStr onStr) {
  size_t pos = 0;
  while (pos < b.size()) {
    uint8_t tag = b[pos++];
    if (tag == 0) return;
    int field = tag >> 3;
    switch (tag & 7) {
      case KIND_INT:
        // Only the low 32 bits count, read as a signed number.
        onInt(field, static_cast<int32_t>(static_cast<uint32_t>(getVarInt(b, pos))));
        break;
      case KIND_STR: {
        uint64_t n = getVarInt(b, pos);
        // pos is at most b.size() here, so the subtraction cannot wrap, while pos + n could for a
        // length near 2^64.
        if (n > b.size() - pos) return;  // runs past the end: keep what came before
        onStr(field, b.subspan(pos, static_cast<size_t>(n)));
        pos += static_cast<size_t>(n);
        break;
      }
      default:  // no payload: the next byte is a new tag
        break;
    }
  }
}

std::string text(std::span<const uint8_t> s) { return std::string(s.begin(), s.end()); }

}  // namespace

void putVarInt(core::Bytes& buf, uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02.
  while (v > 127) {
    buf.push_back(static_cast<uint8_t>(v & 0x7f) | 0x80);
    v >>= 7;
  }
  buf.push_back(static_cast<uint8_t>(v));
}

void putInt(core::Bytes& buf, int field, int64_t v) {
  putTag(buf, field, KIND_INT);
  putVarInt(buf, static_cast<uint64_t>(v));
}

void putBytes(core::Bytes& buf, int field, std::span<const uint8_t> b) {
  putTag(buf, field, KIND_STR);
  putVarInt(buf, b.size());
  buf.insert(buf.end(), b.begin(), b.end());
}

void putStr(core::Bytes& buf, int field, std::string_view s) {
  putBytes(buf, field, std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

uint64_t getVarInt(std::span<const uint8_t> b, size_t& pos) {
  uint64_t v = 0;
  for (unsigned shift = 0; pos < b.size(); shift += 7) {
    uint8_t c = b[pos++];
    // Shifting a 64-bit value by 64 or more is undefined, so later groups only move pos.
    if (shift < 64) v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) break;
  }
  return v;
}

namespace {

// A left-out zero is not lost: the record starts with zeros, so decoding gives it back.
void putIntIf(core::Bytes& buf, int field, int32_t v) {
  if (v != 0) putInt(buf, field, v);
}
void putStrIf(core::Bytes& buf, int field, std::string_view s) {
  if (!s.empty()) putStr(buf, field, s);
}
void putBytesIf(core::Bytes& buf, int field, const core::Bytes& b) {
  if (!b.empty()) putBytes(buf, field, b);
}

// Room for the tags and numbers of one record besides its texts and bytes.
constexpr size_t kFixedRoom = 64;

}  // namespace

core::Bytes EncodeRpcRequest(const RpcRequest& r) {
  core::Bytes buf;
  // Only a first guess at the size; six negative numbers take 66 bytes with their tags, and the
  // buffer then grows.
  buf.reserve(kFixedRoom + r.Method.size() + r.Path.size() + r.Path2.size() + r.Data.size());
  putStrIf(buf, 1, r.Method);
  putIntIf(buf, 2, r.Serial);
  putStrIf(buf, 3, r.Path);
  putStrIf(buf, 4, r.Path2);
  putIntIf(buf, 5, r.Handle);
  putIntIf(buf, 6, r.Flags);
  putIntIf(buf, 7, r.Length);
  putBytesIf(buf, 8, r.Data);
  putIntIf(buf, 9, r.Offset);
  putIntIf(buf, 10, r.Whence);
  buf.push_back(0);
  return buf;
}

core::Bytes EncodeRpcResponse(const RpcResponse& r) {
  core::Bytes buf;
  buf.reserve(kFixedRoom + r.Message.size() + r.Data.size());
  // Status and Message share field 1 but go out as tags 0x09 and 0x0A, so each can be present
  // without the other.
  putIntIf(buf, 1, r.Status);
  putStrIf(buf, 1, r.Message);
  putIntIf(buf, 2, r.Serial);
  putIntIf(buf, 3, r.Handle);
  putBytesIf(buf, 4, r.Data);
  putIntIf(buf, 5, r.Size);
  putIntIf(buf, 6, r.IsDir);
  buf.push_back(0);
  return buf;
}

RpcRequest DecodeRpcRequest(std::span<const uint8_t> b) {
  RpcRequest r;
  walkFields(
      b,
      [&](int field, int32_t v) {
        // Fields not listed are dropped, and a repeated one overwrites the earlier value.
        switch (field) {
          case 2: r.Serial = v; break;
          case 5: r.Handle = v; break;
          case 6: r.Flags = v; break;
          case 7: r.Length = v; break;
          case 9: r.Offset = v; break;
          case 10: r.Whence = v; break;
        }
      },
      [&](int field, std::span<const uint8_t> s) {
        switch (field) {
          case 1: r.Method = text(s); break;
          case 3: r.Path = text(s); break;
          case 4: r.Path2 = text(s); break;
          case 8: r.Data.assign(s.begin(), s.end()); break;
        }
      });
  return r;
}

RpcResponse DecodeRpcResponse(std::span<const uint8_t> b) {
  RpcResponse r;
  walkFields(
      b,
      [&](int field, int32_t v) {
        switch (field) {
          case 1: r.Status = v; break;
          case 2: r.Serial = v; break;
          case 3: r.Handle = v; break;
          case 5: r.Size = v; break;
          case 6: r.IsDir = v; break;
        }
      },
      [&](int field, std::span<const uint8_t> s) {
        switch (field) {
          case 1: r.Message = text(s); break;
          case 4: r.Data.assign(s.begin(), s.end()); break;
        }
      });
  return r;
}
