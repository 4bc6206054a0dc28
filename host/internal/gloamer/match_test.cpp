#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gloamer/dir_item.h"
#include "gloamer/test_backtracking_match.h"

namespace gloamer {
namespace {

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; i++) out += s;
  return out;
}

TEST(PatternMatcher, AgreesWithTheBacktrackingMatcher) {
  const struct {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      // Wildcards and case.
      {"*.dsk", "GAME.DSK", true},
      {"*.DSK", "game.txt", false},
      {"*.dsk", ".dsk", true},
      {"g?me", "game", true},
      {"g?me", "gme", false},
      {"*", "", true},
      {"**", "", true},
      {"?", "", false},
      {"*x*", "abxcd", true},
      {"*a*b", "xaxb", true},
      {"*a*b", "xbxa", false},
      {"a*b*c*d", "abcd", true},
      {"a*b*c*d", "aXbYcZd", true},
      {"a*b*c*d", "abdc", false},
      // "*" and "?" never take a "/"; literals and classes may.
      {"*", "a/b", false},
      {"?", "/", false},
      {"a*", "a/b", false},
      {"a*/b", "a/b", true},
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"\\/", "/", true},
      {"[/]", "/", true},
      {"*[^a]*y", "x/y", true},
      {"*[^a]*y", "a/ay", true},
      {"*[/x]*y", "x/xy", true},
      {"*[^a]", "b/", true},
      // Classes.
      {"[a-c]*", "Beta", true},
      {"[^a-c]*", "beta", false},
      {"[A-Z]x", "qX", true},
      {"[Z-a]", "z", false},
      {"[!a]", "!", true},
      {"[\\]]", "]", true},
      {"[a\\-c]", "-", true},
      {"[a\\-c]", "b", false},
      {"[ab-d]", "c", true},
      {"\\[x]", "[x]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\A", "a", true},
      // Malformed patterns match nothing.
      {"[", "[", false},
      {"a[", "a", false},
      {"[]a]", "]", false},
      {"[^]a]", "b", false},
      {"x\\", "x", false},
      {"[a-]", "a", false},
      {"[-a]", "a", false},
      {"[a", "a", false},
      {"[a-c", "b", false},
      // Empty pattern and bytes outside ASCII.
      {"", "", true},
      {"", "a", false},
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
      {"[\xc3]\xa9", "\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(patternMatches(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
    EXPECT_EQ(testing::backtracking::patternMatches(c.pattern, c.name), c.match) << "reference: " << c.pattern;
  }
}

// Every short pattern over these pieces against every short name over a, b
// and "/": the two matchers give the same answer for each pair.
TEST(PatternMatcher, AgreesOnEverySmallCase) {
  const std::vector<std::string> pieces = {"a", "/", "*", "?", "[^a]"};
  std::vector<std::string> patterns = {""};
  for (size_t from = 0, len = 1; len <= 4; len++) {
    size_t to = patterns.size();
    for (size_t k = from; k < to; k++) {
      for (const auto& p : pieces) patterns.push_back(patterns[k] + p);
    }
    from = to;
  }
  std::vector<std::string> names = {""};
  for (size_t from = 0, len = 1; len <= 4; len++) {
    size_t to = names.size();
    for (size_t k = from; k < to; k++) {
      for (char c : {'a', 'b', '/'}) names.push_back(names[k] + c);
    }
    from = to;
  }
  int disagreements = 0;
  for (const auto& p : patterns) {
    for (const auto& n : names) {
      if (patternMatches(p, n) != testing::backtracking::patternMatches(p, n) && ++disagreements <= 10) {
        ADD_FAILURE() << "pattern " << p << " name " << n;
      }
    }
  }
  EXPECT_EQ(disagreements, 0);
}

TEST(PatternMatcher, ManyStarsAgainstALongName) {
  // Fifteen stars against sixty letters: the backtracking matcher would try
  // more splits than it could finish in days.
  const std::string pattern = repeat("*a", 14) + "*b";
  EXPECT_FALSE(patternMatches(pattern, repeat("a", 60)));
  EXPECT_TRUE(patternMatches(pattern, repeat("a", 59) + "B"));
  EXPECT_FALSE(patternMatches(pattern, repeat("a", 30) + "/" + repeat("a", 28) + "b"));
  EXPECT_TRUE(patternMatches(repeat("*", 200) + "x", repeat("y", 2000) + "x"));
}

TEST(PatternMatcher, ClassRangesOrderBytesUnsigned) {
  // A range may reach into the bytes above 0x7F, whatever the signedness of char.
  EXPECT_TRUE(patternMatches("[a-\xff]", "\xe9"));
  EXPECT_TRUE(patternMatches("[\x80-\xff]", "\x80"));
  EXPECT_FALSE(patternMatches("[\x80-\xff]", "a"));
}

}  // namespace
}  // namespace gloamer
