#include "gloamer/json_query.h"

#include <array>
#include <bit>
#include <random>

#include "core/format.h"
#include "core/strings.h"

namespace gloamer {

namespace {

// SipHash-1-3 under a key drawn once per process: the keys come from a
// peer, who must not be able to pick ones that all land in one slot.
uint64_t keyedHash(std::string_view s) {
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
  size_t k = 0;
  for (; k + 8 <= s.size(); k += 8) {
    uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = m << 8 | static_cast<uint8_t>(s[k + static_cast<size_t>(j)]);
    word(m);
  }
  uint64_t last = uint64_t{s.size()} << 56;
  for (size_t j = 0; k + j < s.size(); ++j) last |= uint64_t{static_cast<uint8_t>(s[k + j])} << (8 * j);
  word(last);
  v2 ^= 0xff;
  round();
  round();
  round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// An object's keys by their index in its key list, so a repeated key is
// found without looking through every earlier one: open addressing over
// the indexes, kept at most half full.
class keyIndex {
 public:
  explicit keyIndex(const std::vector<std::string>& keys) : keys_(keys) {}
  // The index of an earlier key equal to keys[k], else k, now indexed.
  size_t find(size_t k) {
    if (2 * (count_ + 1) > slots_.size()) grow();
    for (size_t at = slot(keys_[k]);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == 0) {
        slots_[at] = k + 1;
        ++count_;
        return k;
      }
      if (keys_[slots_[at] - 1] == keys_[k]) return slots_[at] - 1;
    }
  }

 private:
  size_t slot(const std::string& key) const { return static_cast<size_t>(keyedHash(key)) & (slots_.size() - 1); }
  void grow() {
    std::vector<size_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 16 : 2 * old.size(), 0);
    for (size_t i : old) {
      if (i == 0) continue;
      size_t at = slot(keys_[i - 1]);
      while (slots_[at] != 0) at = (at + 1) & (slots_.size() - 1);
      slots_[at] = i;
    }
  }
  const std::vector<std::string>& keys_;
  std::vector<size_t> slots_;  // key index + 1; 0 for a free slot
  size_t count_ = 0;
};

class Parser {
 public:
  Parser(std::string_view s, size_t maxBytes) : s_(s), max_(maxBytes) {}
  size_t used() const { return used_; }

  core::Error value(JSONValue& out, int depth) {
    skipSpace();
    if (pos_ >= s_.size()) return eof();
    char c = s_[pos_];
    switch (c) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        out.kind = JSONValue::Kind::String;
        return counted(string(out.text), out.text);
      case 't':
        out.kind = JSONValue::Kind::Bool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = JSONValue::Kind::Bool;
        return literal("false");
      case 'n':
        out.kind = JSONValue::Kind::Null;
        return literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out.kind = JSONValue::Kind::Number;
          return counted(number(out.text), out.text);
        }
        return invalid("looking for beginning of value");
    }
  }

 private:
  core::Error eof() const { return core::Errorf("unexpected end of JSON input"); }
  core::Error invalid(std::string_view context) const {
    return core::Errorf("invalid character %q %s at offset %d", std::string(1, s_[pos_]), context, pos_);
  }
  void skipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }

  core::Error literal(std::string_view word) {
    for (char want : word) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != want) return invalid("in literal");
      ++pos_;
    }
    return {};
  }

  core::Error number(std::string& out) {
    const size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return eof();
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return invalid("in numeric literal");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return invalid("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!digit()) return invalid("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    out.assign(s_.substr(start, pos_ - start));
    return {};
  }

  static void putUTF8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | cp >> 6);
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | cp >> 12);
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | cp >> 18);
      out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Four hex digits after "\u"; -1 when malformed.
  int32_t hex4() {
    if (s_.size() - pos_ < 4) return -1;
    int32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[pos_ + k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    pos_ += 4;
    return v;
  }

  // Length of a valid UTF-8 sequence at pos_, 0 when invalid.
  size_t utf8Len() const {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s_[pos_ + k]); };
    const uint8_t c = b(0);
    size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (n == 0 || s_.size() - pos_ < n) return 0;
    for (size_t k = 1; k < n; ++k) {
      if ((b(k) & 0xC0) != 0x80) return 0;
    }
    if (n == 3 && ((c == 0xE0 && b(1) < 0xA0) || (c == 0xED && b(1) >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && b(1) < 0x90) || (c == 0xF4 && b(1) >= 0x90))) return 0;
    return n;
  }

  core::Error string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      if (pos_ >= s_.size()) return eof();
      const uint8_t c = static_cast<uint8_t>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return invalid("in string literal");
      if (c == '\\') {
        if (++pos_ >= s_.size()) return eof();
        const char e = s_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            int32_t cp = hex4();
            if (cp < 0) return pos_ + 4 > s_.size() ? eof() : invalid("in \\u hexadecimal character escape");
            if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
              size_t save = pos_;
              pos_ += 2;
              int32_t lo = hex4();
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                pos_ = save;
              }
            }
            if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
            putUTF8(out, static_cast<uint32_t>(cp));
            break;
          }
          default:
            --pos_;
            return invalid("in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out += static_cast<char>(c);
        ++pos_;
        continue;
      }
      size_t n = utf8Len();
      if (n == 0) {
        putUTF8(out, 0xFFFD);
        ++pos_;
      } else {
        out.append(s_.substr(pos_, n));
        pos_ += n;
      }
    }
  }

  core::Error deep() const { return core::Errorf("JSON nested deeper than %d levels", jsonMaxDepth); }

  // What the tree takes is counted as it grows, so an oversized document is
  // refused before it is all built.
  core::Error charge(size_t n) {
    used_ += n;
    if (used_ > max_) return core::Errorf("JSON document needs more than %d bytes of memory", max_);
    return {};
  }
  core::Error counted(core::Error e, const std::string& s) {
    if (e) return e;
    return s.capacity() > std::string().capacity() ? charge(s.capacity() + 1) : core::Error();
  }
  // Room for one more element, charged before it is allocated: a list
  // grows by doubling, and while it moves both its old and new blocks count.
  template <class T>
  core::Error room(std::vector<T>& v) {
    if (v.size() < v.capacity()) return {};
    const size_t cap = v.capacity(), next = cap == 0 ? 1 : 2 * cap;
    if (core::Error e = charge(next * sizeof(T))) return e;
    v.reserve(next);
    used_ -= cap * sizeof(T);
    return {};
  }

  core::Error array(JSONValue& out, int depth) {
    if (depth > jsonMaxDepth) return deep();
    out.kind = JSONValue::Kind::Array;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      if (core::Error e = room(out.items)) return e;
      out.items.emplace_back();
      if (core::Error e = value(out.items.back(), depth)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return invalid("after array element");
      ++pos_;
    }
  }

  core::Error object(JSONValue& out, int depth) {
    if (depth > jsonMaxDepth) return deep();
    out.kind = JSONValue::Kind::Object;
    ++pos_;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    keyIndex index(out.keys);
    for (;;) {
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (core::Error e = counted(string(key), key)) return e;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      JSONValue v;
      if (core::Error e = value(v, depth)) return e;
      // A repeated key keeps its last value, in the place of its first.
      if (core::Error e = room(out.keys)) return e;
      out.keys.push_back(std::move(key));
      const size_t k = index.find(out.keys.size() - 1);
      if (k + 1 < out.keys.size()) {
        out.keys.pop_back();
        out.items[k] = std::move(v);
      } else {
        if (core::Error e = room(out.items)) return e;
        out.items.push_back(std::move(v));
      }
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      if (s_[pos_] != ',') return invalid("after object key:value pair");
      ++pos_;
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  const size_t max_;
  size_t used_ = 0;
};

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

const JSONValue* step(const JSONValue* v, const std::string& part) {
  if (v->kind == JSONValue::Kind::Object) {
    for (size_t k = 0; k < v->keys.size(); ++k) {
      if (v->keys[k] == part) return &v->items[k];
    }
    for (size_t k = 0; k < v->keys.size(); ++k) {
      if (equalFoldASCII(v->keys[k], part)) return &v->items[k];
    }
    return nullptr;
  }
  if (v->kind == JSONValue::Kind::Array) {
    if (part.empty() || part.size() > 18) return nullptr;
    uint64_t idx = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return nullptr;
      idx = idx * 10 + static_cast<uint64_t>(c - '0');
    }
    return idx < v->items.size() ? &v->items[idx] : nullptr;
  }
  return nullptr;
}

}  // namespace

core::Result<JSONValue> ParseJSON(std::string_view data, size_t maxBytes, size_t* bytes) {
  std::string text = core::Trim(data);
  std::string_view s = text;
  if (s.substr(0, 3) == "\xEF\xBB\xBF") s.remove_prefix(3);
  JSONValue v;
  Parser p(s, maxBytes);
  if (core::Error e = p.value(v, 0)) return e;
  if (bytes) *bytes = p.used();
  return v;
}

std::string QueryJSON(const JSONValue& v, std::string_view query) {
  std::string q = core::Trim(query);
  size_t a = q.find_first_not_of('/');
  if (a == std::string::npos) return formatJSONScalar(v);
  q = q.substr(a, q.find_last_not_of('/') - a + 1);
  const JSONValue* at = &v;
  for (const std::string& part : core::Split(q, '/')) {
    at = step(at, part);
    if (!at) return "";
  }
  return formatJSONScalar(*at);
}

std::string formatJSONScalar(const JSONValue& v) {
  switch (v.kind) {
    case JSONValue::Kind::String:
    case JSONValue::Kind::Number:
      return v.text;
    case JSONValue::Kind::Bool:
      return v.boolean ? "true" : "false";
    default:
      return "";
  }
}

}  // namespace gloamer
