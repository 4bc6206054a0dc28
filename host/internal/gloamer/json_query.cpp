/*
 * Parses JSON text into a compact tree and answers slash-separated path queries on it. ParseJSON
 * runs a recursive-descent parser over the document's own copy of the text, and the nodes it
 * builds hold offsets, not pointers. Children wait on a pending stack until their array or object
 * closes, then move into the node blocks, so a closed container is one node naming a contiguous
 * range. Buffers are charged against a byte limit before they are allocated, and what is still
 * charged at the end is the document's size. QueryJSON walks that tree from the root and
 * formatJSONScalar turns the value it reaches into text.
 */
#include "gloamer/json_query.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <random>

#include "core/format.h"
#include "core/strings.h"

namespace gloamer {

namespace {

// Seven kinds fit the three bits above kindShift; the 29 bits below hold a length or a child
// count.
enum : uint32_t { kNull, kFalse, kTrue, kNumber, kString, kArray, kObject };
constexpr unsigned kindShift = 29;
constexpr uint32_t countMask = (uint32_t{1} << kindShift) - 1;

// For a string or number, at is a text offset and n a byte length; for a container, at is the
// first child's index and n the element or member count. A string of 5 bytes gets the tag 4 << 29
// | 5 = 0x80000005. n must stay within countMask or it spills into the kind.
constexpr jsonNode makeNode(uint32_t kind, size_t at, size_t n) {
  return {static_cast<uint32_t>(at), kind << kindShift | static_cast<uint32_t>(n)};
}
constexpr uint32_t kindOf(const jsonNode& n) { return n.tag >> kindShift; }
constexpr uint32_t countOf(const jsonNode& n) { return n.tag & countMask; }

// SipHash-1-3 under a key drawn once per process: the keys come from a
// peer, who must not be able to pick ones that all land in one slot.
uint64_t keyedHash(std::string_view s) {
  // Drawn on first use and constant from then on: an index compares stored hashes with newly
  // computed ones, so the key must not change while an object is being parsed.
  static const std::array<uint64_t, 2> key = [] {
    std::random_device rd;
    return std::array<uint64_t, 2>{uint64_t{rd()} << 32 | rd(), uint64_t{rd()} << 32 | rd()};
  }();
  uint64_t v0 = key[0] ^ 0x736f6d6570736575, v1 = key[1] ^ 0x646f72616e646f6d;
  uint64_t v2 = key[0] ^ 0x6c7967656e657261, v3 = key[1] ^ 0x7465646279746573;
  const auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  const auto word = [&](uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  };
  // Whole 8-byte words are read with the first byte lowest, whatever the machine's byte order.
  size_t k = 0;
  for (; k + 8 <= s.size(); k += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = m << 8 | static_cast<uint8_t>(s[k + static_cast<size_t>(j)]);
    word(m);
  }
  // The last word carries the up to 7 leftover bytes and, in its top byte, the length modulo 256,
  // so strings that differ only in trailing zero bytes still differ here. "abc" gives
  // 0x0300000000636261.
  uint64_t last = uint64_t{s.size()} << 56;
  for (size_t j = 0; k + j < s.size(); ++j) last |= uint64_t{static_cast<uint8_t>(s[k + j])} << (8 * j);
  word(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Eight bytes in text order, the first in the low byte.
uint64_t load8(const char* p) {
  // memcpy because p may be unaligned; the caller guarantees 8 readable bytes.
  uint64_t x;
  std::memcpy(&x, p, 8);
  if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
  return x;
}

// The high bit of each byte that ends a plain run in a string: a quote, a
// backslash, a control character or a non-ASCII byte. Bytes above the first
// flagged one may be flagged falsely; the first one is exact.
uint64_t stringStops(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  // The xor turns a matching byte into zero, and subtracting one from zero sets its high bit. That
  // subtraction also borrows from the next byte, hence the false flags: in a quote followed by
  // '#', the '#' becomes 0x01, and 0x01 - 0x01 - borrow is 0xFF, flagged too.
  const uint64_t q = x ^ (ones * '"'), b = x ^ (ones * '\\');
  return (((q - ones) & ~q) | ((b - ones) & ~b) | ((x - ones * 0x20) & ~x) | x) & highs;
}

// Appends one code point at out[n] and advances n by 1 to 4 bytes, with no bounds check, so the
// caller provides the room. U+20AC becomes E2 82 AC.
void putUTF8(char* out, size_t& n, uint32_t cp) {
  if (cp < 0x80) {
    out[n++] = static_cast<char>(cp);
  } else if (cp < 0x800) {
    out[n++] = static_cast<char>(0xC0 | cp >> 6);
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out[n++] = static_cast<char>(0xE0 | cp >> 12);
    out[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out[n++] = static_cast<char>(0xF0 | cp >> 18);
    out[n++] = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out[n++] = static_cast<char>(0x80 | (cp & 0x3F));
  }
}

constexpr char replacementChar[] = "\xEF\xBF\xBD";

}  // namespace

// Builds a JSONDoc in one pass. The children of an open array or object
// wait on a stack of their own; when it closes they move, side by side,
// into the document's nodes. Both lie in blocks of one size, so a block the
// stack gives up serves the nodes next, and what the parse takes is counted
// as it is allocated.
class jsonParser {
 public:
  explicit jsonParser(size_t maxBytes) : max_(maxBytes) {}
  bool parse(std::string_view s, JSONDoc& doc);
  size_t peak() const { return peak_; }
  const core::Error& error() const { return err_; }

 private:
  using Block = std::unique_ptr<jsonNode[]>;
  static constexpr size_t blockNodes = JSONDoc::blockNodes;
  static constexpr size_t blockMask = blockNodes - 1;
  static constexpr size_t blockBytes = blockNodes * sizeof(jsonNode);
  struct Store {
    std::vector<Block> blocks;
    size_t size = 0;
    // The shift picks the block and the mask the slot, which agree only while blockNodes equals 1
    // << blockBits.
    jsonNode& at(size_t i) { return blocks[i >> JSONDoc::blockBits][i & blockMask]; }
  };
  // Smaller objects look through their keys one by one.
  static constexpr size_t linearKeys = 8;

  // Adds before it checks, so peak_ also takes in a request that is refused. After a failure used_
  // stays over the limit, and the parse has to stop.
  bool charge(size_t n) {
    used_ += n;
    peak_ = std::max(peak_, used_);
    if (used_ > max_) return fail(core::Errorf("JSON document needs more than %d bytes of memory", max_));
    return true;
  }
  void release(size_t n) { used_ -= n; }
  // Room for more elements, charged before it is allocated: a list grows by
  // doubling, and while it moves both its old and new blocks count.
  template <class T>
  bool room(std::vector<T>& v, size_t more) {
    if (v.capacity() - v.size() >= more) return true;
    // A full list of 8 asked for one more gets 16: 16 elements are charged while the old 8 still
    // count, and the 8 are released after the move.
    const size_t cap = v.capacity(), next = std::max(v.size() + more, 2 * cap);
    if (!charge(next * sizeof(T))) return false;
    v.reserve(next);
    release(cap * sizeof(T));
    return true;
  }
  // Trims a finished list to its size. The smaller copy is charged first because both exist during
  // the move, so even shrinking can hit the limit.
  template <class T>
  bool fit(std::vector<T>& v) {
    if (v.capacity() == v.size()) return true;
    if (!charge(v.size() * sizeof(T))) return false;
    const size_t cap = v.capacity();
    v.shrink_to_fit();
    release(cap * sizeof(T));
    return true;
  }
  template <class T>
  void drop(std::vector<T>& v) {
    release(v.capacity() * sizeof(T));
    // Swapping with an empty vector frees the capacity, which clear() would keep although it has
    // just been released from the count.
    std::vector<T>().swap(v);
  }

  bool addBlock(Store& st) {
    if (!room(st.blocks, 1)) return false;
    // A spare block was charged when it was first allocated and has stayed in used_ since, so
    // reusing it costs nothing more.
    if (!spare_.empty()) {
      st.blocks.push_back(std::move(spare_.back()));
      spare_.pop_back();
      return true;
    }
    if (!charge(blockBytes)) return false;
    st.blocks.push_back(std::make_unique_for_overwrite<jsonNode[]>(blockNodes));
    return true;
  }
  // Leaves a null pointer in the caller's slot; settle relies on that to see which blocks it has
  // already given up.
  bool toSpare(Block& b) {
    if (!room(spare_, 1)) return false;
    spare_.push_back(std::move(b));
    return true;
  }
  bool push(jsonNode n) {
    if (pending_.size == pending_.blocks.size() * blockNodes) {
      if (!addBlock(pending_)) return false;
    }
    pending_.at(pending_.size++) = n;
    return true;
  }
  // Moves the pending children from `from` on into the nodes, where they
  // start at `first`, and gives up the stack's blocks they emptied.
  bool settle(size_t from, size_t& first) {
    first = nodes_.size;
    const size_t end = pending_.size;
    for (size_t i = from; i < end;) {
      if (nodes_.size == nodes_.blocks.size() * blockNodes) {
        if (!addBlock(nodes_)) return false;
      }
      // Copies up to the nearest of three ends: the target block, the source block, the list. Were
      // blocks 4 nodes long, with nodes_.size 6 and i 3, the room would be 2 and 1, so one node is
      // copied and i reaches a block edge.
      const size_t n = std::min({blockNodes - (nodes_.size & blockMask), blockNodes - (i & blockMask), end - i});
      std::memcpy(&nodes_.at(nodes_.size), &pending_.at(i), n * sizeof(jsonNode));
      nodes_.size += n;
      i += n;
      // A source block is given up as soon as it has been copied out, so the next addBlock for
      // nodes_ can take it and the peak stays low. A block that starts before `from` still holds
      // children of outer containers and must stay.
      if ((i & blockMask) == 0 && i - blockNodes >= from) {
        if (!toSpare(pending_.blocks[(i >> JSONDoc::blockBits) - 1])) return false;
      }
    }
    pending_.size = from;
    // Rounds up, so a block partly filled by outer containers is kept. The loop below collects the
    // remaining blocks, such as the last one when the list ended inside it, and skips the nulls.
    const size_t keep = (from + blockMask) >> JSONDoc::blockBits;
    for (size_t b = keep; b < pending_.blocks.size(); ++b) {
      if (!pending_.blocks[b]) continue;
      if (!toSpare(pending_.blocks[b])) return false;
    }
    pending_.blocks.resize(keep);
    return true;
  }
  // The children move first, then the container's own node goes on the stack, where it is one
  // child of the container around it. For an object, count is the number of members, each taking
  // two nodes.
  bool close(uint32_t kind, size_t from, size_t count) {
    size_t first = 0;
    if (!settle(from, first)) return false;
    return push(makeNode(kind, first, count));
  }

  // An offset below n_ lies in the text, and one from n_ on lies in extra_ at offset - n_. A view
  // into extra_ is good only until extra_ next grows.
  std::string_view chars(const jsonNode& n) const {
    const size_t len = countOf(n);
    return n.at < n_ ? std::string_view(b_ + n.at, len) : std::string_view(extra_.data() + (n.at - n_), len);
  }

  bool fail(core::Error e) {
    err_ = std::move(e);
    return false;
  }
  bool eof() { return fail(core::Errorf("unexpected end of JSON input")); }
  // Reads b_[pos_] for the message, so pos_ must be on the offending character and below n_;
  // callers test for the end of input first.
  bool invalid(std::string_view context) {
    return fail(core::Errorf("invalid character %q %s at offset %d", std::string(1, b_[pos_]), context, pos_));
  }
  bool deep() { return fail(core::Errorf("JSON nested deeper than %d levels", jsonMaxDepth)); }
  void skipSpace() {
    while (pos_ < n_ && (b_[pos_] == ' ' || b_[pos_] == '\t' || b_[pos_] == '\n' || b_[pos_] == '\r')) ++pos_;
  }
  bool digit() const { return pos_ < n_ && b_[pos_] >= '0' && b_[pos_] <= '9'; }

  bool value(int depth);
  bool array(int depth);
  bool object(int depth);
  bool literal(std::string_view word, uint32_t kind);
  bool number();
  bool string(jsonNode& out);
  size_t plainRun(size_t r) const;
  size_t utf8Len(size_t r) const;
  int32_t hex4(size_t& r) const;
  bool findKey(std::vector<uint64_t>& index, size_t from, size_t members, const jsonNode& key, size_t& same);

  const size_t max_;
  // used_ is what is charged now, peak_ the highest it has been.
  size_t used_ = 0, peak_ = 0;
  core::Error err_;
  char* b_ = nullptr;  // the document's own copy of the text
  size_t n_ = 0, pos_ = 0;
  // Strings that outgrew their place in the text, one after another.
  std::vector<char> extra_;
  // nodes_ holds the children of closed containers and only grows; pending_ is the stack of
  // children whose container is still open.
  Store nodes_, pending_;
  std::vector<Block> spare_;
};

// On success the stack is exactly one node longer than before, whatever the value was. array
// counts its elements by this, and object and parse find the value's node by it.
bool jsonParser::value(int depth) {
  skipSpace();
  if (pos_ >= n_) return eof();
  const char c = b_[pos_];
  switch (c) {
    case '{':
      return object(depth + 1);
    case '[':
      return array(depth + 1);
    case '"': {
      jsonNode s;
      if (!string(s)) return false;
      return push(s);
    }
    case 't':
      return literal("true", kTrue);
    case 'f':
      return literal("false", kFalse);
    case 'n':
      return literal("null", kNull);
    default:
      if (c == '-' || (c >= '0' && c <= '9')) return number();
      return invalid("looking for beginning of value");
  }
}

// Compares character by character so that a mismatch is reported at its own offset: "trux" fails
// at the x, "tru" as an unexpected end.
bool jsonParser::literal(std::string_view word, uint32_t kind) {
  for (char want : word) {
    if (pos_ >= n_) return eof();
    if (b_[pos_] != want) return invalid("in literal");
    ++pos_;
  }
  return push(makeNode(kind, 0, 0));
}

// Only checks the grammar; the node points at the digits as written, so 1.50 stays "1.50" and no
// precision is lost.
bool jsonParser::number() {
  const size_t start = pos_;
  if (b_[pos_] == '-') ++pos_;
  if (pos_ >= n_) return eof();
  // A leading 0 ends the integer part, so in [01] the number is 0 and array then reports the 1.
  if (b_[pos_] == '0') {
    ++pos_;
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return invalid("in numeric literal");
  }
  if (pos_ < n_ && b_[pos_] == '.') {
    ++pos_;
    if (pos_ >= n_) return eof();
    if (!digit()) return invalid("after decimal point in numeric literal");
    while (digit()) ++pos_;
  }
  if (pos_ < n_ && (b_[pos_] == 'e' || b_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (b_[pos_] == '+' || b_[pos_] == '-')) ++pos_;
    if (pos_ >= n_) return eof();
    if (!digit()) return invalid("in exponent of numeric literal");
    while (digit()) ++pos_;
  }
  return push(makeNode(kNumber, start, pos_ - start));
}

size_t jsonParser::plainRun(size_t r) const {
  // Stops while 8 bytes remain, so load8 does not read past the text; the loop below takes the
  // rest singly. The lowest flagged bit gives the byte: bit 23 >> 3 is byte 2.
  for (; r + 8 <= n_; r += 8) {
    if (const uint64_t stops = stringStops(load8(b_ + r))) return r + static_cast<size_t>(std::countr_zero(stops) >> 3);
  }
  while (r < n_) {
    const uint8_t c = static_cast<uint8_t>(b_[r]);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++r;
  }
  return r;
}

// Length of a valid UTF-8 sequence at r, 0 when invalid.
size_t jsonParser::utf8Len(size_t r) const {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(b_[r + k]); };
  const uint8_t c = b(0);
  // C0, C1 and F5 to FF cannot start a valid sequence, and neither can a continuation byte, so
  // they get length 0.
  const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
  if (n == 0 || n_ - r < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
  }
  // The second byte rules out what the lead byte alone lets through: overlong forms after E0 and
  // F0, surrogates after ED, and values past U+10FFFF after F4.
  if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
  if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
  return n;
}

// Four hex digits at r, which moves past them; -1 (and r unmoved) when malformed.
int32_t jsonParser::hex4(size_t& r) const {
  if (n_ - r < 4) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const char c = b_[r + k];
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  r += 4;
  return v;
}

// Decodes in place: an escape never takes more room than it was written
// in. Only a replaced byte grows (one byte to three); a string that needs
// the room moves to the extra text.
bool jsonParser::string(jsonNode& out) {
  const size_t start = pos_ + 1;
  size_t r = plainRun(start);
  // With nothing to decode, the node points straight into the text and no byte is moved.
  if (r < n_ && b_[r] == '"') {
    pos_ = r + 1;
    out = makeNode(kString, start, r - start);
    return true;
  }
  // Bytes from start to w are decoded output and r is the next byte to read. While the string
  // stays in place w never passes r, so writing cannot destroy unread input.
  size_t w = r;
  bool moved = false;
  size_t extStart = 0;
  const auto emit = [&](const char* p, size_t n) -> bool {
    if (!moved) {
      // Source and target can overlap, which memcpy does not allow.
      std::memmove(b_ + w, p, n);
      w += n;
      return true;
    }
    if (!room(extra_, n)) return false;
    extra_.insert(extra_.end(), p, p + n);
    return true;
  };
  for (;;) {
    if (r >= n_) {
      pos_ = r;
      return eof();
    }
    const uint8_t c = static_cast<uint8_t>(b_[r]);
    if (c == '"') {
      pos_ = r + 1;
      out = moved ? makeNode(kString, n_ + extStart, extra_.size() - extStart) : makeNode(kString, start, w - start);
      return true;
    }
    if (c < 0x20) {
      pos_ = r;
      return invalid("in string literal");
    }
    if (c == '\\') {
      if (++r >= n_) {
        pos_ = r;
        return eof();
      }
      char buf[8];
      size_t len = 0;
      switch (b_[r++]) {
        case '"': buf[len++] = '"'; break;
        case '\\': buf[len++] = '\\'; break;
        case '/': buf[len++] = '/'; break;
        case 'b': buf[len++] = '\b'; break;
        case 'f': buf[len++] = '\f'; break;
        case 'n': buf[len++] = '\n'; break;
        case 'r': buf[len++] = '\r'; break;
        case 't': buf[len++] = '\t'; break;
        case 'u': {
          int32_t cp = hex4(r);
          if (cp < 0) {
            pos_ = r;
            // hex4 leaves r on the first digit position, so fewer than four characters left means
            // cut-off input, and otherwise a character there is wrong.
            return r + 4 > n_ ? eof() : invalid("in \\u hexadecimal character escape");
          }
          if (cp >= 0xD800 && cp < 0xDC00 && n_ - r >= 2 && b_[r] == '\\' && b_[r + 1] == 'u') {
            size_t lo_at = r + 2;
            const int32_t lo = hex4(lo_at);
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              r = lo_at;
            }
          }
          // A surrogate left without its partner has no UTF-8 form and becomes U+FFFD.
          if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
          putUTF8(buf, len, static_cast<uint32_t>(cp));
          break;
        }
        default:
          pos_ = r - 1;
          return invalid("in string escape code");
      }
      if (!emit(buf, len)) return false;
      continue;
    }
    // An ASCII byte here is neither quote, backslash nor control character, so plainRun advances
    // by at least one; n is 0 only for invalid UTF-8.
    size_t n = c < 0x80 ? plainRun(r) - r : utf8Len(r);
    if (n > 0) {
      if (!emit(b_ + r, n)) return false;
      r += n;
      continue;
    }
    // An invalid byte: U+FFFD in its place.
    ++r;
    // Three bytes must fit between w and r. After one \n escape and a bad byte, w is 1 and r is 3,
    // so the string moves to extra_; after two such escapes they are 2 and 5, and it stays.
    if (!moved && w + 3 > r) {
      moved = true;
      extStart = extra_.size();
      if (!room(extra_, w - start + 3)) return false;
      extra_.insert(extra_.end(), b_ + start, b_ + w);
    }
    if (!emit(replacementChar, 3)) return false;
  }
}

bool jsonParser::array(int depth) {
  if (depth > jsonMaxDepth) return deep();
  ++pos_;
  // Elements of this array start here on the stack; whatever lies below belongs to the enclosing
  // containers.
  const size_t from = pending_.size;
  skipSpace();
  if (pos_ < n_ && b_[pos_] == ']') {
    ++pos_;
    return close(kArray, from, 0);
  }
  for (;;) {
    if (!value(depth)) return false;
    skipSpace();
    if (pos_ >= n_) return eof();
    if (b_[pos_] == ']') {
      ++pos_;
      return close(kArray, from, pending_.size - from);
    }
    if (b_[pos_] != ',') return invalid("after array element");
    ++pos_;
  }
}

// The member whose key equals key, or members when none does. A larger
// object finds its keys through an index: by slot, 32 bits of the key's
// hash and the member + 1 (0 for a free slot), at most half full.
bool jsonParser::findKey(std::vector<uint64_t>& index, size_t from, size_t members, const jsonNode& key,
                         size_t& same) {
  const std::string_view k = chars(key);
  same = members;
  // Few keys are cheaper to compare directly than to hash, and small objects then need no index
  // memory.
  if (members < linearKeys) {
    for (size_t j = 0; j < members; ++j) {
      if (chars(pending_.at(from + 2 * j)) == k) {
        same = j;
        break;
      }
    }
    return true;
  }
  const auto place = [](std::vector<uint64_t>& slots, uint64_t entry) {
    const size_t mask = slots.size() - 1;
    size_t at = static_cast<size_t>(entry >> 32) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = entry;
  };
  // Reached with the ninth key: the first eight are hashed in one go. A repeated key leaves
  // members at 8, so the index is simply built again next time.
  if (members == linearKeys) {
    if (!room(index, 64)) return false;
    index.assign(64, 0);
    for (size_t j = 0; j < members; ++j) {
      place(index, keyedHash(chars(pending_.at(from + 2 * j))) << 32 | (j + 1));
    }
  } else if (2 * (members + 1) > index.size()) {
    std::vector<uint64_t> wider;
    if (!room(wider, 2 * index.size())) return false;
    wider.assign(2 * index.size(), 0);
    for (uint64_t entry : index) {
      if (entry != 0) place(wider, entry);
    }
    drop(index);
    index.swap(wider);
  }
  const uint64_t h = keyedHash(k) << 32;
  const size_t mask = index.size() - 1;
  size_t at = static_cast<size_t>(h >> 32) & mask;
  for (; index[at] != 0; at = (at + 1) & mask) {
    // Differing hash bits rule a slot out cheaply; equal ones may still be a collision, so the key
    // text decides.
    if ((index[at] ^ h) >> 32 != 0) continue;
    const size_t j = static_cast<uint32_t>(index[at]) - 1;
    if (chars(pending_.at(from + 2 * j)) == k) {
      same = j;
      return true;
    }
  }
  // Enters the new key under the number the caller is about to give it; object must push it as the
  // next member for the entry to hold.
  index[at] = h | (members + 1);
  return true;
}

bool jsonParser::object(int depth) {
  if (depth > jsonMaxDepth) return deep();
  ++pos_;
  // Keys and values alternate from here: member j has its key at from + 2 * j and its value right
  // after.
  const size_t from = pending_.size;
  size_t members = 0;
  std::vector<uint64_t> index;
  skipSpace();
  if (pos_ < n_ && b_[pos_] == '}') {
    ++pos_;
    return close(kObject, from, 0);
  }
  for (;;) {
    skipSpace();
    if (pos_ >= n_) return eof();
    if (b_[pos_] != '"') return invalid("looking for beginning of object key string");
    const size_t extraMark = extra_.size();
    jsonNode key;
    if (!string(key)) return false;
    skipSpace();
    if (pos_ >= n_) return eof();
    if (b_[pos_] != ':') return invalid("after object key");
    ++pos_;
    size_t same = 0;
    if (!findKey(index, from, members, key, same)) return false;
    if (same < members) {
      // A repeated key keeps its last value, in the place of its first.
      extra_.resize(extraMark);
      if (!value(depth)) return false;
      // The new value overwrites the first one and leaves the stack: {"a":1,"b":2,"a":3} yields a
      // = 3, then b = 2.
      pending_.at(from + 2 * same + 1) = pending_.at(pending_.size - 1);
      --pending_.size;
    } else {
      if (!push(key)) return false;
      if (!value(depth)) return false;
      ++members;
    }
    skipSpace();
    if (pos_ >= n_) return eof();
    if (b_[pos_] == '}') {
      ++pos_;
      // Released before close, which may need to charge blocks of its own.
      drop(index);
      return close(kObject, from, members);
    }
    if (b_[pos_] != ',') return invalid("after object key:value pair");
    ++pos_;
  }
}

// None of the counters or stores are reset here, so a parser serves one parse.
bool jsonParser::parse(std::string_view data, JSONDoc& doc) {
  constexpr std::string_view space = " \t\r\n\f\v";
  // Trims form feed and vertical tab too, which skipSpace does not accept between tokens. The byte
  // order mark is removed after that; empty text then fails in value as an unexpected end.
  const size_t a = data.find_first_not_of(space);
  std::string_view s = a == std::string_view::npos ? std::string_view() : data.substr(a, data.find_last_not_of(space) - a + 1);
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  if (s.size() > jsonMaxText) return fail(core::Errorf("JSON text of %d bytes is past %d", s.size(), jsonMaxText));
  if (!charge(s.size())) return false;
  if (!s.empty()) {
    doc.text_ = std::make_unique_for_overwrite<char[]>(s.size());
    std::memcpy(doc.text_.get(), s.data(), s.size());
  }
  b_ = doc.text_.get();
  n_ = doc.textLen_ = s.size();
  if (!value(0)) return false;

  // The outermost value has no container to settle it, so its node is still at the bottom of the
  // stack.
  doc.root_ = pending_.at(0);
  // Returns the blocks' own bytes; the drops below release only the pointer lists.
  release((pending_.blocks.size() + spare_.size()) * blockBytes);
  drop(pending_.blocks);
  drop(spare_);
  // The last block keeps only what it holds.
  if (const size_t tail = nodes_.size & blockMask) {
    if (!charge(tail * sizeof(jsonNode))) return false;
    Block b = std::make_unique_for_overwrite<jsonNode[]>(tail);
    std::memcpy(b.get(), nodes_.blocks.back().get(), tail * sizeof(jsonNode));
    nodes_.blocks.back() = std::move(b);
    release(blockBytes);
  }
  if (!fit(nodes_.blocks)) return false;
  if (!fit(extra_)) return false;
  doc.blocks_ = std::move(nodes_.blocks);
  doc.extra_ = std::move(extra_);
  // Scratch memory has been released by now, so used_ is what the document itself holds.
  doc.bytes_ = used_;
  return true;
}

std::string_view JSONDoc::chars(const jsonNode& n) const {
  const size_t len = countOf(n);
  return n.at < textLen_ ? std::string_view(text_.get() + n.at, len)
                         : std::string_view(extra_.data() + (n.at - textLen_), len);
}

JSONValue::Kind JSONValue::kind() const {
  switch (kindOf(node_)) {
    case kFalse:
    case kTrue:
      return Kind::Bool;
    case kNumber:
      return Kind::Number;
    case kString:
      return Kind::String;
    case kArray:
      return Kind::Array;
    case kObject:
      return Kind::Object;
    default:
      return Kind::Null;
  }
}

bool JSONValue::boolean() const { return kindOf(node_) == kTrue; }

// The view points into the document's storage and must not outlive it. Other kinds give an empty
// view.
std::string_view JSONValue::text() const {
  const uint32_t k = kindOf(node_);
  return k == kNumber || k == kString ? doc_->chars(node_) : std::string_view();
}

size_t JSONValue::size() const {
  const uint32_t k = kindOf(node_);
  return k == kArray || k == kObject ? countOf(node_) : 0;
}

// k must be below size(); it is not checked here. An object with its first node at 10 has key(1)
// at node 12 and item(1) at node 13.
JSONValue JSONValue::item(size_t k) const {
  return {doc_, doc_->node(node_.at + (kindOf(node_) == kObject ? 2 * k + 1 : k))};
}

std::string_view JSONValue::key(size_t k) const { return doc_->chars(doc_->node(node_.at + 2 * k)); }

// bytes and peak are optional, and are left untouched when parsing fails.
core::Result<JSONDoc> ParseJSON(std::string_view data, size_t maxBytes, size_t* bytes, size_t* peak) {
  JSONDoc doc;
  jsonParser p(maxBytes);
  if (!p.parse(data, doc)) return p.error();
  if (bytes) *bytes = doc.bytes();
  if (peak) *peak = p.peak();
  return doc;
}

namespace {

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t k = 0; k < a.size(); ++k) {
    char x = a[k], y = b[k];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

// Moves v to the named child, or returns false with v unchanged. An exact key wins over one that
// differs only in ASCII case, and among the latter the first in the object is taken.
bool step(JSONValue& v, const std::string& part) {
  if (v.kind() == JSONValue::Kind::Object) {
    for (size_t k = 0; k < v.size(); ++k) {
      if (v.key(k) == part) {
        v = v.item(k);
        return true;
      }
    }
    for (size_t k = 0; k < v.size(); ++k) {
      if (equalFoldASCII(v.key(k), part)) {
        v = v.item(k);
        return true;
      }
    }
    return false;
  }
  if (v.kind() == JSONValue::Kind::Array) {
    // Eighteen digits stay below 10^18, so idx cannot overflow. Leading zeros are accepted: "007"
    // is index 7.
    if (part.empty() || part.size() > 18) return false;
    uint64_t idx = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      idx = idx * 10 + static_cast<uint64_t>(c - '0');
    }
    if (idx >= v.size()) return false;
    v = v.item(static_cast<size_t>(idx));
    return true;
  }
  return false;
}

}  // namespace

// Slashes at either end do not matter, and a query of nothing else means the root. On {"a":[5,6]},
// "/a/1" gives "6". A path that leads nowhere gives "", the same as null, an empty string or a
// container.
std::string QueryJSON(const JSONDoc& doc, std::string_view query) {
  std::string q = core::Trim(query);
  JSONValue at = doc.root();
  size_t a = q.find_first_not_of('/');
  if (a == std::string::npos) return formatJSONScalar(at);
  q = q.substr(a, q.find_last_not_of('/') - a + 1);
  for (const std::string& part : core::Split(q, '/')) {
    if (!step(at, part)) return "";
  }
  return formatJSONScalar(at);
}

std::string formatJSONScalar(const JSONValue& v) {
  switch (v.kind()) {
    case JSONValue::Kind::String:
    case JSONValue::Kind::Number:
      return std::string(v.text());
    case JSONValue::Kind::Bool:
      return v.boolean() ? "true" : "false";
    default:
      return "";
  }
}

}  // namespace gloamer
