/*
 * Checks title escaping and the conditional and range answers of ServeContent against one fixed
 * ten-byte body. Each byte of that body is its own offset as a digit, so an expected slice can be
 * read straight off the range: bytes 7-9 are "789". Serve fixes the name, time and content and
 * leaves the headers to the case.
 */
#include "web/web_home.h"

#include <gtest/gtest.h>

namespace {

// A whole number of seconds, which is all an HTTP date can carry, so kModText states this time
// without rounding and an equal date counts as unmodified.
const auto kMod = std::chrono::system_clock::from_time_t(1700000000);  // Tue, 14 Nov 2023 22:13:20 GMT
const std::string kModText = "Tue, 14 Nov 2023 22:13:20 GMT";

HttpResponse Serve(std::initializer_list<std::pair<http::field, std::string>> headers,
                   http::verb method = http::verb::get) {
  HttpRequest req{method, "/", 11};
  for (const auto& [f, v] : headers) req.set(f, v);
  return ServeContent(req, "index.html", kMod, "0123456789");
}

TEST(HtmlEscape, EscapesTheFiveCharacters) { EXPECT_EQ(HtmlEscape(R"(a<b>&'")"), "a&lt;b&gt;&amp;&#39;&#34;"); }

TEST(PageWithTitle, ReplacesOnlyTheFirstPlainTitle) {
  // The new title is escaped on its way in, and the second title stays to show that the
  // replacement stops after one hit.
  EXPECT_EQ(PageWithTitle("<title>Console</title><title>Console</title>", "x<y"),
            "<title>x&lt;y</title><title>Console</title>");
  EXPECT_EQ(PageWithTitle("<p>none</p>", "t"), "<p>none</p>");
}

TEST(ServeContent, AWholeFileWithItsModificationTime) {
  HttpResponse r = Serve({});
  EXPECT_EQ(r.result(), http::status::ok);
  EXPECT_EQ(r[http::field::last_modified], kModText);
  EXPECT_EQ(r[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(r[http::field::accept_ranges], "bytes");
  EXPECT_EQ(r.body(), "0123456789");
}

// Dates compare to the second: the file's own time or a later one gives 304, one second earlier
// gives 200. The same instant is tried in the three HTTP date forms, and an unreadable date is
// ignored. No entity tag is passed in, so "abc" matches nothing: If-None-Match gets the file,
// If-Match gets 412.
TEST(ServeContent, ConditionalRequests) {
  struct Case {
    http::field f;
    std::string v;
    http::status st;
  } cases[] = {
      {http::field::if_modified_since, kModText, http::status::not_modified},
      {http::field::if_modified_since, "Wed, 15 Nov 2023 00:00:00 GMT", http::status::not_modified},
      {http::field::if_modified_since, "Tuesday, 14-Nov-23 22:13:20 GMT", http::status::not_modified},
      {http::field::if_modified_since, "Tue Nov 14 22:13:20 2023", http::status::not_modified},
      {http::field::if_modified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::ok},
      {http::field::if_modified_since, "garbage", http::status::ok},
      {http::field::if_unmodified_since, "Tue, 14 Nov 2023 22:13:19 GMT", http::status::precondition_failed},
      {http::field::if_unmodified_since, kModText, http::status::ok},
      {http::field::if_none_match, "*", http::status::not_modified},
      {http::field::if_none_match, "\"abc\"", http::status::ok},
      {http::field::if_match, "\"abc\"", http::status::precondition_failed},
  };
  for (const auto& c : cases) {
    HttpResponse r = Serve({{c.f, c.v}});
    EXPECT_EQ(r.result(), c.st) << c.v;
    if (c.st == http::status::not_modified) {
      EXPECT_EQ(r.body(), "");
      EXPECT_EQ(r[http::field::last_modified], kModText);
    }
  }
}

// The end of a range is inclusive and is cut to the last byte, and a suffix longer than the file
// yields all of it, still as 206. Offset 10 is the first one past the end and cannot be satisfied;
// malformed ranges get the same 416 with another message.
TEST(ServeContent, ByteRanges) {
  struct Case {
    std::string range;
    http::status st;
    std::string body, contentRange;
  } cases[] = {
      {"bytes=0-3", http::status::partial_content, "0123", "bytes 0-3/10"},
      {"bytes=7-", http::status::partial_content, "789", "bytes 7-9/10"},
      {"bytes=-2", http::status::partial_content, "89", "bytes 8-9/10"},
      {"bytes=5-99", http::status::partial_content, "56789", "bytes 5-9/10"},
      {"bytes=-99", http::status::partial_content, "0123456789", "bytes 0-9/10"},
      {"bytes=0-1,4-5", http::status::ok, "0123456789", ""},  // several ranges: all of it
      {"bytes=10-", http::status::range_not_satisfiable, "invalid range: failed to overlap\n", "bytes */10"},
      {"bytes=5-2", http::status::range_not_satisfiable, "invalid range\n", "bytes */10"},
      {"lines=1-2", http::status::range_not_satisfiable, "invalid range\n", "bytes */10"},
      {"bytes=x-", http::status::range_not_satisfiable, "invalid range\n", "bytes */10"},
  };
  for (const auto& c : cases) {
    HttpResponse r = Serve({{http::field::range, c.range}});
    EXPECT_EQ(r.result(), c.st) << c.range;
    EXPECT_EQ(r.body(), c.body) << c.range;
    EXPECT_EQ(r[http::field::content_range], c.contentRange) << c.range;
  }
  // If-Range with another date: the whole file.
  HttpResponse stale =
      Serve({{http::field::range, "bytes=0-1"}, {http::field::if_range, "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.result(), http::status::ok);
  HttpResponse fresh = Serve({{http::field::range, "bytes=0-1"}, {http::field::if_range, kModText}});
  EXPECT_EQ(fresh.result(), http::status::partial_content);
}

}  // namespace
