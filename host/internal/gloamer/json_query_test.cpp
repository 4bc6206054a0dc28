#include "gloamer/json_query.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/format.h"

namespace gloamer {
namespace {

TEST(JSONQuery, PathsSelectScalars) {
  auto doc = ParseJSON(R"({"a":{"B":[1,2,{"c":"x"}]},"n":-0.50e+3,"t":true,"f":false,"z":null,"A":"upper",)"
                       R"("s":"tab\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  struct {
    const char *query, *want;
  } cases[] = {
      {"/a/b/2/c/", "x"},   // case ignored when no key matches exactly
      {"a/B/0", "1"},      {"a/B/5", ""},  {"a/B/-1", ""}, {"a/B/x", ""}, {"a", ""},
      {"a/B", ""},         {"a/B/0/q", ""}, {"n", "-0.50e+3"},  // numbers as written
      {"t", "true"},       {"f", "false"}, {"z", ""},      {"missing", ""},
      {"A", "upper"},      {"s", "tab\t\xC3\xA9\xF0\x9F\x98\x80"},
      {"  //  ", ""},      {"", ""},       // the whole object
  };
  for (auto& c : cases) EXPECT_EQ(QueryJSON(*doc, c.query), c.want) << c.query;

  // With an exact match for one spelling the other still finds its own.
  auto two = ParseJSON(R"({"key":1,"KEY":2})");
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(QueryJSON(*two, "KEY"), "2");
  EXPECT_EQ(QueryJSON(*two, "key"), "1");
  EXPECT_EQ(QueryJSON(*ParseJSON(R"("top")"), ""), "top");
  EXPECT_EQ(QueryJSON(*ParseJSON(R"({"k":1,"k":2})"), "k"), "2") << "the last of repeated keys";
}

TEST(JSONQuery, RepeatedKeysKeepTheLastValueInTheFirstPlace) {
  struct {
    std::string in;
    std::vector<std::string> keys;
    std::vector<std::string> values;
  } cases[] = {
      {R"({"k":1,"x":2,"k":3})", {"k", "x"}, {"3", "2"}},
      {R"({"a":1,"A":2,"a":3,"A":4})", {"a", "A"}, {"3", "4"}},  // exact keys, not folded
      {R"({"":1,"":{"n":2}})", {""}, {""}},
      {R"({"a":1,"b":2,"c":3,"b":4,"a":5,"d":6})", {"a", "b", "c", "d"}, {"5", "4", "3", "6"}},
  };
  for (auto& c : cases) {
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    EXPECT_EQ(doc->keys, c.keys) << c.in;
    std::vector<std::string> values;
    for (auto& v : doc->items) values.push_back(formatJSONScalar(v));
    EXPECT_EQ(values, c.values) << c.in;
  }

  // Many keys, every one given twice: the second pass wins, the order is the first's.
  std::string big = "{";
  for (int pass = 0; pass < 2; ++pass) {
    for (int k = 0; k < 5000; ++k) big += core::Format("\"k%d\":%d,", k, pass * 100000 + k);
  }
  big.back() = '}';
  auto doc = ParseJSON(big);
  ASSERT_TRUE(doc.ok());
  ASSERT_EQ(doc->keys.size(), 5000u);
  EXPECT_EQ(doc->keys[4321], "k4321");
  EXPECT_EQ(QueryJSON(*doc, "k4321"), "104321");
  EXPECT_EQ(QueryJSON(*doc, "K17"), "100017") << "folded lookup still finds it";
}

TEST(JSONQuery, MemoryOfTheTreeIsBounded) {
  // Empty lists and short numbers: the most tree for the least text.
  std::string lists = "[";
  for (int k = 0; k < 20000; ++k) lists += "[],";
  lists.back() = ']';
  std::string strings = R"({"s":")" + std::string(100000, 'x') + R"(","t":")" + std::string(50000, 'y') + "\"}";
  for (const std::string* text : {&lists, &strings}) {
    size_t bytes = 0;
    auto all = ParseJSON(*text, SIZE_MAX, &bytes);
    ASSERT_TRUE(all.ok());
    EXPECT_GE(bytes, text->size()) << "the tree is counted, not just the text";
    // While a list moves to a larger block both count, so the peak may pass what the tree keeps.
    size_t again = 0;
    EXPECT_TRUE(ParseJSON(*text, bytes + bytes / 2, &again).ok());
    EXPECT_EQ(again, bytes);
    auto over = ParseJSON(*text, bytes - 1);
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().Message(), core::Format("JSON document needs more than %d bytes of memory", bytes - 1));
  }
  size_t bytes = 0;
  ASSERT_TRUE(ParseJSON(lists, SIZE_MAX, &bytes).ok());
  EXPECT_GE(bytes, 20000 * sizeof(JSONValue));
  EXPECT_FALSE(ParseJSON(lists, 1000).ok());
}

TEST(JSONQuery, ParseEdges) {
  struct {
    std::string in;
    bool ok;
    std::string topText;  // the scalar, when ok
  } cases[] = {
      {" \r\n\xEF\xBB\xBF  \"v\"", true, "v"},  // the mark after surrounding white space
      {"\xEF\xBB\xBF", false, ""},
      {" \n 42 trailing junk", true, "42"},  // only the first value counts
      {"{\"a\":1} {", true, ""},
      {"", false, ""},
      {"   ", false, ""},
      {"{\"a\":}", false, ""},
      {"[1,]", false, ""},
      {"-", false, ""},
      {"1.", false, ""},
      {"\"unterminated", false, ""},
      {"\"ctl\x01\"", false, ""},
      {"\"bad\\q\"", false, ""},
      {"\"\xFF\"", true, "\xEF\xBF\xBD"},  // invalid UTF-8 replaced
      {"\"\\ud800\"", true, "\xEF\xBF\xBD"},
      {"tru", false, ""},
  };
  for (auto& c : cases) {
    auto v = ParseJSON(c.in);
    EXPECT_EQ(v.ok(), c.ok) << c.in;
    if (v.ok() && c.ok) {
      EXPECT_EQ(formatJSONScalar(*v), c.topText) << c.in;
    }
  }
}

TEST(JSONQuery, NestingIsBounded) {
  auto nest = [](int depth) { return std::string(depth, '[') + "7" + std::string(depth, ']'); };
  auto ok = ParseJSON(nest(jsonMaxDepth));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  std::string path;
  for (int k = 0; k < jsonMaxDepth; ++k) path += "0/";
  EXPECT_EQ(QueryJSON(*ok, path), "7");
  auto deep = ParseJSON(nest(jsonMaxDepth + 1));
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().Message(), "JSON nested deeper than 512 levels");
  EXPECT_FALSE(ParseJSON(std::string(100000, '{')).ok()) << "refused, not a stack overflow";
}

}  // namespace
}  // namespace gloamer
