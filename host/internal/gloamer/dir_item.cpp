/*
 * Matches, orders and packs the entries of a directory listing. A pattern is first compiled into
 * elements and then run over the name, so a malformed pattern is refused before any matching
 * starts. Both the matching and the ordering ignore case through the same ASCII lower-casing. The
 * functions share no state and work only on their arguments, apart from the clock and time zone
 * used for the dated header.
 */
#include "gloamer/dir_item.h"

#include <algorithm>
#include <bitset>
#include <cstring>
#include <ctime>

namespace gloamer {

namespace {

// Only A to Z change, whatever the locale, so bytes of UTF-8 sequences pass through untouched.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// One pattern element: a run of "*", "?", one byte, or a class of bytes.
struct Token {
  // byte counts only for Byte and members only for Class.
  enum Kind : uint8_t { Star, Any, Byte, Class } kind = Byte;
  uint8_t byte = 0;
  std::bitset<256> members;
};

// One class member or range end: an escaped or plain byte, never an
// unescaped '-' or ']'; the class must go on after it.
bool classByte(std::string_view p, size_t& i, uint8_t& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\' && ++i >= p.size()) return false;
  out = static_cast<uint8_t>(p[i++]);
  // On success p[i] exists, and parseClass relies on that when it looks for '-' and for the next
  // member without a bounds check.
  return i < p.size();
}

// The class after '[' at i, up to and past its ']'; false when malformed.
bool parseClass(std::string_view p, size_t& i, std::bitset<256>& members) {
  const bool negated = i < p.size() && p[i] == '^';
  if (negated) i++;
  // n counts the members read, so a ']' in first place cannot close the class and "[]" is
  // malformed.
  for (int n = 0;; n++) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      i++;
      break;
    }
    uint8_t lo, hi;
    if (!classByte(p, i, lo)) return false;
    hi = lo;
    if (p[i] == '-') {
      i++;
      if (!classByte(p, i, hi)) return false;
    }
    // The counter is wider than a byte, so a range up to 255 ends. A reversed range such as z-a
    // adds nothing.
    for (unsigned b = lo; b <= hi; b++) members.set(b);
  }
  if (negated) members.flip();
  return true;
}

// The lower-cased pattern as elements; false when malformed.
bool compile(std::string_view pattern, std::vector<Token>& out) {
  // Lower-casing comes before parsing, so the ends of a range change too: [A-F] becomes [a-f].
  const std::string p = lowered(pattern);
  for (size_t i = 0; i < p.size();) {
    Token t;
    if (p[i] == '*') {
      while (i < p.size() && p[i] == '*') i++;
      t.kind = Token::Star;
    } else if (p[i] == '?') {
      t.kind = Token::Any;
      i++;
    } else if (p[i] == '[') {
      t.kind = Token::Class;
      if (!parseClass(p, ++i, t.members)) return false;
    } else {
      if (p[i] == '\\' && ++i >= p.size()) return false;
      t.byte = static_cast<uint8_t>(p[i++]);
    }
    out.push_back(t);
  }
  return true;
}

// Every pattern position the name could have reached is kept at once, so
// each byte of the name costs one step per element and nothing is retried.
bool run(const std::vector<Token>& t, std::string_view name) {
  const size_t m = t.size();
  // cur[k] is set when the first k elements can match the bytes read so far. For "a*b" and "axb"
  // the positions go from {0} to {1,2}, again {1,2}, then {1,2,3}; 3 is the whole pattern, so the
  // name matches.
  std::vector<uint8_t> cur(m + 1, 0), next(m + 1, 0);
  // A star may also match nothing: reaching it reaches what follows it.
  auto closeOverStars = [&](std::vector<uint8_t>& at) {
    for (size_t k = 0; k < m; k++) {
      if (at[k] && t[k].kind == Token::Star) at[k + 1] = 1;
    }
  };
  cur[0] = 1;
  closeOverStars(cur);
  for (char ch : name) {
    const uint8_t c = static_cast<uint8_t>(lower(ch));
    std::fill(next.begin(), next.end(), 0);
    bool alive = false;
    for (size_t k = 0; k < m; k++) {
      if (!cur[k]) continue;
      const Token& e = t[k];
      bool step = false;
      switch (e.kind) {
        case Token::Star:
          if (c != '/') {
            // The star takes the byte and stays where it is, so it can take more.
            next[k] = 1;
            alive = true;
          }
          break;
        case Token::Any:
          step = c != '/';
          break;
        case Token::Byte:
          step = c == e.byte;
          break;
        case Token::Class:
          step = e.members.test(c);
          break;
      }
      if (step) {
        next[k + 1] = 1;
        alive = true;
      }
    }
    if (!alive) return false;
    closeOverStars(next);
    cur.swap(next);
  }
  return cur[m] != 0;
}

}  // namespace

bool patternMatches(std::string_view pattern, std::string_view name) {
  std::vector<Token> tokens;
  return compile(pattern, tokens) && run(tokens, name);
}

void sortDirItems(std::vector<DirItem>& items) {
  // Being stable, the sort keeps names that differ only in case in the order they came in.
  std::stable_sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) {
    if (a.IsDir != b.IsDir) return a.IsDir;
    return lowered(a.Name) < lowered(b.Name);
  });
}

std::string cleanPath(std::string_view path) {
  bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t k = path.find('/', i);
    if (k == std::string_view::npos) k = path.size();
    std::string_view e = path.substr(i, k - i);
    i = k + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." that was kept cannot be taken back by another, so "../a/../.." becomes "../..". In
      // a rooted path a surplus ".." is dropped: "/a/../../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t n = 0; n < parts.size(); n++) {
    if (n) out += '/';
    out += parts[n];
  }
  if (out.empty()) return ".";
  return out;
}

std::vector<uint8_t> formatCoCoDirEntry(const DirItem& item, int maxLen, uint8_t flags) {
  if (maxLen < 1) return {};
  std::vector<uint8_t> out(maxLen, 0);
  int p = 0;
  std::string name = item.Name;
  bool header = (flags & 0x80) && maxLen >= 15;
  if (header) p = 13;
  int room = maxLen - p;
  // A file name leaves room for a zero byte, a directory name for "/" and a zero. With maxLen 20
  // and a header, room is 7: a 12-byte file name keeps 6 bytes, a directory name of that length 5.
  size_t keep = name.size();
  if (item.IsDir) {
    if (room < int(name.size()) + 2) keep = room < 3 ? 0 : room - 2;
  } else if (room < int(name.size()) + 1) {
    keep = room < 2 ? 0 : room - 1;
  }
  bool shortened = keep < name.size();
  name.resize(keep);
  if (item.IsDir) name += '/';
  if (header) {
    // An entry without a time gets the current one. Either is written as local time.
    std::time_t t = item.ModTime ? std::chrono::system_clock::to_time_t(*item.ModTime) : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    // The year is a single byte counted from 2000, and earlier years become 0.
    out[0] = year < 2000 ? 0 : static_cast<uint8_t>(year - 2000);
    out[1] = static_cast<uint8_t>(tm.tm_mon + 1);
    out[2] = static_cast<uint8_t>(tm.tm_mday);
    out[3] = static_cast<uint8_t>(tm.tm_hour);
    out[4] = static_cast<uint8_t>(tm.tm_min);
    out[5] = static_cast<uint8_t>(tm.tm_sec);
    // The size goes out high byte first.
    out[6] = static_cast<uint8_t>(item.Size >> 24);
    out[7] = static_cast<uint8_t>(item.Size >> 16);
    out[8] = static_cast<uint8_t>(item.Size >> 8);
    out[9] = static_cast<uint8_t>(item.Size);
    out[10] = item.IsDir ? 1 : 0;
    out[11] = shortened ? 2 : 0;
  }
  std::memcpy(out.data() + p, name.data(), std::min<size_t>(name.size(), room));
  return out;
}

}  // namespace gloamer
