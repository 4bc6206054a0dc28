#include "gloamer/dir_item.h"

#include <algorithm>
#include <cstring>
#include <ctime>

namespace gloamer {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// One class member or range end: an escaped or plain character, never an
// unescaped '-' or ']'.
bool classChar(std::string_view p, size_t& i, char& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  out = p[i++];
  return i < p.size();
}

// Parses the class that starts after '[' at i; false when malformed.
bool matchClass(std::string_view p, size_t& i, char c, bool& matched) {
  bool negated = i < p.size() && p[i] == '^';
  if (negated) i++;
  bool in = false;
  for (int n = 0;; n++) {
    if (i < p.size() && p[i] == ']' && n > 0) {
      i++;
      break;
    }
    char lo, hi;
    if (!classChar(p, i, lo)) return false;
    hi = lo;
    if (p[i] == '-') {
      i++;
      if (!classChar(p, i, hi)) return false;
    }
    if (lo <= c && c <= hi) in = true;
  }
  matched = in != negated;
  return true;
}

bool wellFormed(std::string_view p) {
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      bool m;
      i++;
      if (!matchClass(p, i, 0, m)) return false;
    } else {
      i++;
    }
  }
  return true;
}

bool matchFrom(std::string_view p, std::string_view s) {
  size_t i = 0, j = 0;
  while (i < p.size()) {
    char pc = p[i];
    if (pc == '*') {
      while (i < p.size() && p[i] == '*') i++;
      for (size_t k = j;; k++) {
        if (matchFrom(p.substr(i), s.substr(k))) return true;
        if (k >= s.size() || s[k] == '/') return false;
      }
    }
    if (j >= s.size()) return false;
    char c = s[j];
    if (pc == '?') {
      if (c == '/') return false;
      i++;
    } else if (pc == '[') {
      bool m = false;
      i++;
      matchClass(p, i, c, m);
      if (!m) return false;
    } else {
      if (pc == '\\') pc = p[++i];
      if (pc != c) return false;
      i++;
    }
    j++;
  }
  return j == s.size();
}

}  // namespace

bool patternMatches(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  return matchFrom(lowered(pattern), lowered(name));
}

void sortDirItems(std::vector<DirItem>& items) {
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
    std::time_t t = item.ModTime ? std::chrono::system_clock::to_time_t(*item.ModTime) : std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    int year = tm.tm_year + 1900;
    out[0] = year < 2000 ? 0 : static_cast<uint8_t>(year - 2000);
    out[1] = static_cast<uint8_t>(tm.tm_mon + 1);
    out[2] = static_cast<uint8_t>(tm.tm_mday);
    out[3] = static_cast<uint8_t>(tm.tm_hour);
    out[4] = static_cast<uint8_t>(tm.tm_min);
    out[5] = static_cast<uint8_t>(tm.tm_sec);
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
