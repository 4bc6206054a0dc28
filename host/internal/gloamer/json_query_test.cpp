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
      {"{\"\xFF\":1,\"x\":2,\"\xFF\":3}", {"\xEF\xBF\xBD", "x"}, {"3", "2"}},  // keys compared decoded
      {R"({"\u0041":1,"A":2})", {"A"}, {"2"}},
  };
  for (auto& c : cases) {
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc.ok()) << c.in;
    std::vector<std::string> keys, values;
    const JSONValue top = doc->root();
    for (size_t k = 0; k < top.size(); ++k) {
      keys.emplace_back(top.key(k));
      values.push_back(formatJSONScalar(top.item(k)));
    }
    EXPECT_EQ(keys, c.keys) << c.in;
    EXPECT_EQ(values, c.values) << c.in;
  }

  // Many keys, every one given twice: the second pass wins, the order is the first's. The keys with an
  // invalid byte are kept decoded apart from the text, and a repeated one leaves nothing of its own there.
  for (const char* tail : {"", "\xFF"}) {
    const std::string t = *tail ? "\xEF\xBF\xBD" : "";
    std::string big = "{";
    for (int pass = 0; pass < 2; ++pass) {
      for (int k = 0; k < 5000; ++k) big += core::Format("\"k%d%s\":%d,", k, tail, pass * 100000 + k);
    }
    big.back() = '}';
    size_t bytes = 0;
    auto doc = ParseJSON(big, SIZE_MAX, &bytes);
    ASSERT_TRUE(doc.ok());
    ASSERT_EQ(doc->root().size(), 5000u);
    EXPECT_EQ(doc->root().key(4321), "k4321" + t);
    EXPECT_EQ(QueryJSON(*doc, "k4321" + t), "104321");
    EXPECT_EQ(QueryJSON(*doc, "K17" + t), "100017") << "folded lookup still finds it";
    const size_t keyText = *tail ? 5000 * 3 + (10 + 90 * 2 + 900 * 3 + 4000 * 4 + 5000) : 0;
    const size_t want = big.size() + keyText + 10000 * sizeof(jsonNode);
    EXPECT_GE(bytes, want) << tail;
    EXPECT_LT(bytes, want + 1024) << tail;
  }
}

std::string repeated(const std::string& item, size_t n, const char* open = "[", const char* close = "]") {
  std::string out = open;
  out.reserve(n * (item.size() + 1) + 2);
  for (size_t k = 0; k < n; ++k) {
    if (k) out += ',';
    out += item;
  }
  return out + close;
}

// Besides its text a document holds 8 bytes a value (a member's key is one
// too) and the strings that grew when decoded: never more than 5 times its
// text, the densest values being "0,".
TEST(JSONQuery, TreeSizePerValue) {
  std::string keys = "{";
  for (int k = 0; k < 60000; ++k) keys += core::Format("\"k%06d\":%d,", k, k);
  keys.back() = '}';
  const size_t n = 100000;
  struct {
    const char* shape;
    std::string text;
    size_t values;  // nodes below the top value
    size_t grown;   // bytes of strings that grew when decoded
  } cases[] = {
      {"zeros", repeated("0", 5 * n), 5 * n, 0},
      {"empty lists", repeated("[]", 3 * n), 3 * n, 0},
      {"rows", repeated(R"([12,"s12",{"a":12,"b":"t12"}])", n / 3), n / 3 * 8, 0},
      {"long strings", repeated("\"" + std::string(1000, 'x') + "\"", 1000), 1000, 0},
      {"escapes", repeated(R"("\u00e9\ud83d\ude00\n")", n), n, 0},
      {"invalid bytes", repeated("\"\xFF\xFF\xFF\xFF\"", n), n, 12 * n},
      // The list given up stays behind: its elements were placed when it closed.
      {"repeated keys", repeated(R"({"k":1,"k":[2,3],"k":4})", n), n * 5, 0},
      {"one object of many keys", keys, 2 * 60000, 0},
      {"deep", std::string(jsonMaxDepth, '[') + std::string(jsonMaxDepth, ']'), jsonMaxDepth - 1, 0},
  };
  for (auto& c : cases) {
    size_t bytes = 0, peak = 0;
    auto doc = ParseJSON(c.text, SIZE_MAX, &bytes, &peak);
    ASSERT_TRUE(doc.ok()) << c.shape << ": " << doc.error().Message();
    EXPECT_EQ(doc->bytes(), bytes) << c.shape;
    const size_t want = c.text.size() + c.grown + c.values * sizeof(jsonNode);
    EXPECT_GE(bytes, want) << c.shape;
    EXPECT_LE(bytes, want + want / 256) << c.shape;
    EXPECT_LE(bytes, 5 * c.text.size() + 1024) << c.shape;
    // What a parse takes on its way (the children of open lists, the index of a large object's keys) stays
    // within three times what it keeps.
    EXPECT_GE(peak, bytes) << c.shape;
    EXPECT_LE(peak, 3 * bytes + (256 << 10)) << c.shape;
    EXPECT_TRUE(ParseJSON(c.text, peak).ok()) << c.shape;
    auto over = ParseJSON(c.text, peak - 1);
    ASSERT_FALSE(over.ok()) << c.shape;
    EXPECT_EQ(over.error().Message(), core::Format("JSON document needs more than %d bytes of memory", peak - 1));
  }
  size_t tiny = 0;
  ASSERT_TRUE(ParseJSON(R"({"a":[1,2]})", SIZE_MAX, &tiny).ok());
  EXPECT_EQ(tiny, 11 + 4 * sizeof(jsonNode) + sizeof(void*)) << "a small document takes no whole block";
}

TEST(JSONQuery, StringsDecode) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct {
    std::string in, want;
  } cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac\ud83d\ude00")", "A\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"("\ud800\u0041")", fffd + "A"},  // a high surrogate alone
      {R"("\udc00")", fffd},
      {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},
      {"\"\xC2\x80\xF4\x8F\xBF\xBF\"", "\xC2\x80\xF4\x8F\xBF\xBF"},  // valid at the edges
      {"\"\xF5\x80\x80\x80\"", fffd + fffd + fffd + fffd},         // past U+10FFFF: each byte replaced
      {"\"\xF8\x88\x80\x80\x80\"", fffd + fffd + fffd + fffd + fffd},
      {"\"\xFF\"", fffd},
      {"\"\xC0\x80\"", fffd + fffd},  // overlong
      {"\"\xC1\xBF\"", fffd + fffd},
      {"\"\xE0\x80\x80\"", fffd + fffd + fffd},
      {"\"\xED\xA0\x80\"", fffd + fffd + fffd},  // an encoded surrogate
      {"\"\xF4\x90\x80\x80\"", fffd + fffd + fffd + fffd},
      {"\"\xE2\x82\"", fffd + fffd},  // cut short
      {"\"ab\\n\xFF" "cd\"", "ab\n" + fffd + "cd"},  // grows past its own text
      {R"("\u00e9\u00e9)" "\xFF\"", "\xC3\xA9\xC3\xA9" + fffd},  // grows within it
      {"\"\x7F ~\"", "\x7F ~"},
  };
  for (auto& c : cases) {
    auto doc = ParseJSON(c.in);
    ASSERT_TRUE(doc.ok()) << c.in << ": " << doc.error().Message();
    EXPECT_EQ(formatJSONScalar(doc->root()), c.want) << c.in;
    // The same string as a key, a value beside it and an element after it.
    auto in = ParseJSON("{" + c.in + ":[" + c.in + "," + c.in + "]}");
    ASSERT_TRUE(in.ok()) << c.in;
    ASSERT_EQ(in->root().size(), 1u);
    EXPECT_EQ(in->root().key(0), c.want) << c.in;
    EXPECT_EQ(formatJSONScalar(in->root().item(0).item(0)), c.want) << c.in;
    EXPECT_EQ(formatJSONScalar(in->root().item(0).item(1)), c.want) << c.in;
  }
  // Every alignment of a stop in a plain run.
  for (size_t k = 0; k < 24; ++k) {
    const std::string pad(k, 'a');
    for (const char* stop : {"\\n", "\xC3\xA9", "\xFF", ""}) {
      const std::string want = pad + (std::string(stop) == "\\n" ? "\n" : std::string(stop) == "\xFF" ? fffd : stop);
      auto doc = ParseJSON("\"" + pad + stop + "\" ");
      ASSERT_TRUE(doc.ok()) << k << stop;
      EXPECT_EQ(formatJSONScalar(doc->root()), want) << k << stop;
    }
    EXPECT_FALSE(ParseJSON("\"" + pad + "\x01\"").ok()) << k;
    EXPECT_FALSE(ParseJSON("\"" + pad).ok()) << k;
  }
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
      EXPECT_EQ(formatJSONScalar(v->root()), c.topText) << c.in;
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
