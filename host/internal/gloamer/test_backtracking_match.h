// Test-only: the matcher the listings used before, which retries every
// split at each "*" and so grows exponentially with the number of stars.
// Kept as the reference the linear matcher must agree with, and for the
// benchmark that compares the two.
#pragma once

#include <string>
#include <string_view>

namespace gloamer::testing::backtracking {

// Folds ASCII letters only, whatever the locale.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Reads one member of a class, escaped or plain. It also fails when nothing follows the member,
// because the class must still be closed; after success p[i] can therefore be read without a
// check.
inline bool classChar(std::string_view p, size_t& i, char& out) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
  if (p[i] == '\\') {
    if (++i >= p.size()) return false;
  }
  out = p[i++];
  return i < p.size();
}

// Expects i just past the "[" and leaves it past the "]". False means a malformed class; whether c
// matched is returned in matched.
inline bool matchClass(std::string_view p, size_t& i, char c, bool& matched) {
  bool negated = i < p.size() && p[i] == '^';
  if (negated) i++;
  bool in = false;
  for (int n = 0;; n++) {
    // A "]" in first place does not close the class and is then refused by classChar, so "[]a]" is
    // malformed.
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

// Runs before any matching, so matchFrom can ignore matchClass's result and read the character
// after a backslash unchecked.
inline bool wellFormed(std::string_view p) {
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

inline bool matchFrom(std::string_view p, std::string_view s) {
  size_t i = 0, j = 0;
  while (i < p.size()) {
    char pc = p[i];
    if (pc == '*') {
      while (i < p.size() && p[i] == '*') i++;
      // Tries the star on nothing first, then on one character more each time, up to the end of
      // the name or a "/".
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

inline bool patternMatches(std::string_view pattern, std::string_view name) {
  if (!wellFormed(pattern)) return false;
  // Both sides are lowered, so ranges ignore case too: "[A-C]" becomes "[a-c]".
  return matchFrom(lowered(pattern), lowered(name));
}

}  // namespace gloamer::testing::backtracking
