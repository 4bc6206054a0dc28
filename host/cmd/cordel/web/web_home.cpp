/*
 * Serves the console's page with the board's title put into it. serveHome checks the path, loads
 * the label, builds the title and passes the finished page to ServeContent. That applies HTTP's
 * rules for conditional and range requests, in order: preconditions first, since they can end the
 * request without the page, then If-Range, then the range itself. The program's start time serves
 * as the page's modification time, and dates are compared in whole seconds.
 */
#include "web/web_home.h"

#include <time.h>

#include <charconv>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/logging.h"
#include "link/label_cache.h"
#include "web/web_page.h"
#include "web/web_session.h"

// Covers both quote characters too, so the result fits in an attribute value as well as in text.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string PageWithTitle(std::string_view page, const std::string& title) {
  static constexpr std::string_view kPlain = "<title>Console</title>";
  std::string out(page);
  size_t at = out.find(kPlain);
  // A page without the plain title element is returned unchanged. The title is escaped here, so
  // callers pass it raw.
  if (at != std::string::npos) out.replace(at, kPlain.size(), "<title>" + HtmlEscape(title) + "</title>");
  return out;
}

namespace {

std::string HttpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

// The three date forms HTTP allows.
std::optional<time_t> ParseHttpDate(std::string_view v) {
  // strptime needs a terminated string, which a view does not promise.
  std::string s(v);
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm = {};
    const char* end = strptime(s.c_str(), f, &tm);
    // The form must use up the whole value, so trailing text is no match. timegm reads the fields
    // as UTC, whatever the local time zone.
    if (end && *end == '\0') return timegm(&tm);
  }
  return std::nullopt;
}

// Tells a missing header (nullopt) from one that is present but empty.
std::optional<std::string> Header(const HttpRequest& req, http::field f) {
  auto it = req.find(f);
  if (it == req.end()) return std::nullopt;
  return std::string(it->value());
}

std::string ContentTypeOf(std::string_view name) {
  if (name.ends_with(".html") || name.ends_with(".htm")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

struct ByteRange {
  uint64_t start, length;
};

bool ParseU64(std::string_view s, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits only, to the very end: "12x", "+5" and "-5" fail. The cap at INT64_MAX leaves room for
  // adding two such values in 64 bits.
  return ec == std::errc() && p == s.data() + s.size() && v <= uint64_t{INT64_MAX};
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Invalid is a malformed header; NoOverlap is a well-formed one whose ranges start at or past the
// end.
enum class RangeError { None, Invalid, NoOverlap };

// The ranges of a "bytes=" header, cut to the content's size.
RangeError ParseRanges(std::string_view h, uint64_t size, std::vector<ByteRange>& out) {
  static constexpr std::string_view kUnit = "bytes=";
  if (!h.starts_with(kUnit)) return RangeError::Invalid;
  bool noOverlap = false;
  h.remove_prefix(kUnit.size());
  while (true) {
    size_t comma = h.find(',');
    std::string_view ra = TrimBlanks(h.substr(0, comma));
    // Empty list items are skipped, so "bytes=0-9,,20-29" gives two ranges.
    if (!ra.empty()) {
      size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeError::Invalid;
      std::string_view a = TrimBlanks(ra.substr(0, dash)), b = TrimBlanks(ra.substr(dash + 1));
      uint64_t i = 0, j = 0;
      if (a.empty()) {
        if (!ParseU64(b, i)) return RangeError::Invalid;
        // A suffix counts from the end: "-500" of 2000 bytes starts at 1500, and "-5000" is cut to
        // the whole 2000.
        i = std::min(i, size);
        out.push_back({size - i, i});
      } else {
        if (!ParseU64(a, i)) return RangeError::Invalid;
        if (i >= size) {
          // Only noted, because a later range may still fit: "5000-,0-9" of 2000 bytes yields the
          // ten bytes at the start.
          noOverlap = true;
        } else if (b.empty()) {
          out.push_back({i, size - i});
        } else {
          if (!ParseU64(b, j) || i > j) return RangeError::Invalid;
          // The end is inclusive and may lie past the content: "1500-9999" of 2000 bytes becomes
          // 1500 to 1999, length 500. i is below size here, so size - 1 cannot wrap.
          j = std::min(j, size - 1);
          out.push_back({i, j - i + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    h.remove_prefix(comma + 1);
  }
  return noOverlap && out.empty() ? RangeError::NoOverlap : RangeError::None;
}

}  // namespace

HttpResponse ServeContent(const HttpRequest& req, std::string_view name, std::chrono::system_clock::time_point modtime,
                          std::string content) {
  const time_t mod = std::chrono::system_clock::to_time_t(modtime);
  const bool getOrHead = req.method() == http::verb::get || req.method() == http::verb::head;
  // An answer without a body, used for 304; it still carries the modification date.
  auto plainStatus = [&](http::status st) {
    HttpResponse r = NewResponse(req, st);
    r.set(http::field::last_modified, HttpDate(mod));
    return r;
  };

  // Preconditions, in the order HTTP gives them; the page has no entity tag.
  if (auto im = Header(req, http::field::if_match)) {
    // With no entity tag to compare, only "*" can match.
    if (TrimBlanks(*im) != "*") return TextError(req, http::status::precondition_failed, "Precondition Failed");
  } else if (auto ius = Header(req, http::field::if_unmodified_since)) {
    auto t = ParseHttpDate(*ius);
    // A date that does not parse is ignored, as if the header were absent.
    if (t && mod > *t) return TextError(req, http::status::precondition_failed, "Precondition Failed");
  }
  // When If-None-Match is present, If-Modified-Since is not looked at, even if the tag matches
  // nothing.
  if (auto inm = Header(req, http::field::if_none_match)) {
    if (TrimBlanks(*inm) == "*") {
      if (getOrHead) return plainStatus(http::status::not_modified);
      return TextError(req, http::status::precondition_failed, "Precondition Failed");
    }
  } else if (auto ims = Header(req, http::field::if_modified_since); ims && getOrHead) {
    auto t = ParseHttpDate(*ims);
    if (t && mod <= *t) return plainStatus(http::status::not_modified);
  }

  std::optional<std::string> range = getOrHead ? Header(req, http::field::range) : std::nullopt;
  if (range) {
    if (auto ir = Header(req, http::field::if_range)) {
      auto t = ParseHttpDate(*ir);
      // The range holds only if the client's copy has exactly this date. An entity tag does not
      // parse as a date, so it too leads to the whole page.
      if (!t || *t != mod) range.reset();
    }
  }

  HttpResponse res = NewResponse(req, http::status::ok);
  res.set(http::field::last_modified, HttpDate(mod));
  res.set(http::field::content_type, ContentTypeOf(name));
  res.set(http::field::accept_ranges, "bytes");
  const uint64_t size = content.size();
  if (range) {
    std::vector<ByteRange> ranges;
    RangeError err = ParseRanges(*range, size, ranges);
    if (err != RangeError::None) {
      HttpResponse bad = TextError(req, http::status::range_not_satisfiable,
                                   err == RangeError::NoOverlap ? "invalid range: failed to overlap" : "invalid range");
      // Tells the client the real size, so it can ask again with a range that fits.
      bad.set(http::field::content_range, Format("bytes */%d", size));
      return bad;
    }
    // One range is cut out; several are answered whole.
    if (ranges.size() == 1) {
      const ByteRange& r = ranges[0];
      res.result(http::status::partial_content);
      // The last position is inclusive: start 1500 and length 500 of 2000 read "bytes
      // 1500-1999/2000".
      res.set(http::field::content_range, Format("bytes %d-%d/%d", r.start, r.start + r.length - 1, size));
      content = content.substr(r.start, r.length);
    }
  }
  res.body() = std::move(content);
  // Sets Content-Length from the body, so it must follow the cut and the move.
  res.prepare_payload();
  return res;
}

HttpResponse serveHome(const WebConsoleConfig& config, const HttpRequest& req) {
  SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
  if (t.path != "/" && t.path != "/index.html") return TextError(req, http::status::not_found, "404 page not found");
  // Must come before getBoardLabel, whose text the title is built from.
  ensureBoardLabelLoaded();
  LabelFields f = parseLabelFields(getBoardLabel());
  std::string title = computeConsoleTitle(sessionName(config), f.Board, f.Version, f.ID, f.Name);
  return ServeContent(req, "index.html", StartupTime, PageWithTitle(WebPageHtml(), title));
}
