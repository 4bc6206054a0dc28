#include "gloamer/json_query.h"

#include <gtest/gtest.h>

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
