/*
 * Turns a query into a start and count within the RAM mirror, refreshes that stretch from the
 * board if asked, then copies it out as raw bytes, hex digits or a dump. The address work comes
 * before the refresh because the fetch uses the same start and count. The output is built from a
 * copy taken after the refresh; when the board is absent or the fetch fails, it shows what the
 * mirror already held.
 */
#include "web/web_ram.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/logging.h"
#include "core/strings.h"
#include "link/active_wire.h"
#include "link/roderov.h"
#include "mirror/coco3_ram.h"
#include "mirror/ram.h"
#include "screen/vdg.h"
#include "web/hex_dump.h"

namespace {

// The parse has to consume all of s, so "12G" is refused rather than read as 12.
bool ParseBase(std::string_view s, int base, uint64_t& v) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// The first non-empty value of the names, in order.
std::string FirstGiven(const QueryParams& q, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    std::string v = QueryGet(q, n);
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

std::pair<uint32_t, bool> parseUintParam(std::string_view in) {
  std::string s = core::Trim(in);
  if (s.empty()) return {0, false};
  uint64_t v = 0;
  bool ok;
  if (s.starts_with("0x") || s.starts_with("0X")) {
    ok = ParseBase(std::string_view(s).substr(2), 16, v);
  } else if (s.starts_with("$")) {
    ok = ParseBase(std::string_view(s).substr(1), 16, v);
  } else {
    // Decimal is tried first: "10" is ten, while "1F" fails as decimal and becomes 31.
    ok = ParseBase(s, 10, v) || ParseBase(s, 16, v);
  }
  if (!ok) return {0, false};
  return {static_cast<uint32_t>(v), true};
}

bool ramRefreshRequested(const QueryParams& q) { return QueryGet(q, "live") == "1" || QueryGet(q, "sync") == "1"; }

std::string FormatRamDump(std::span<const uint8_t> bytes, uint64_t start) {
  std::string out;
  out.reserve((bytes.size() / 16 + 1) * 96);
  for (size_t off = 0; off < bytes.size(); off += 16) {
    size_t n = std::min<size_t>(16, bytes.size() - off);
    out += Format("%08x  ", start + off);
    AppendHexColumns(out, bytes.subspan(off, n));
    out += " |";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[off + i];
      out.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
    }
    // Pads a short last row so that the closing bars line up.
    out.append(16 - n, ' ');
    out += "| |";
    for (size_t i = 0; i < n; ++i) {
      uint8_t b = bytes[off + i];
      // Bytes with the high bit set show as dots; only the lower 128 values go to the VDG decoder.
      out.push_back(b & 0x80 ? '.' : decodeVdgByte(b));
    }
    out.append(16 - n, ' ');
    out += "|\n";
  }
  return out;
}

HttpResponse serveRam(const HttpRequest& req, const RequestClient& client) {
  // Holds a reference for the whole call, so storing another RAM in the_ram during the board wait
  // does not free this one.
  auto ram = the_ram.load();
  if (!ram) return TextError(req, http::status::service_unavailable, "RAM not initialized");
  TrackRam a = ram->GetTrackRam();
  if (a.empty()) return TextError(req, http::status::service_unavailable, "RAM not available");
  const uint64_t L = a.size();

  SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
  QueryParams q = ParseQuery(t.query);
  std::string addr = FirstGiven(q, {"addr", "offset"});
  std::string length = FirstGiven(q, {"len", "size", "length"});
  std::string format = QueryGet(q, "format");
  std::transform(format.begin(), format.end(), format.begin(), [](unsigned char c) { return std::tolower(c); });
  if (format.empty()) {
    if (t.path.ends_with(".bin")) format = "bin";
    if (t.path.ends_with(".hex")) format = "hex";
  }
  // Any non-empty value counts, "0" included.
  const bool physical = !QueryGet(q, "phys").empty() || !QueryGet(q, "raw").empty();
  auto* coco3 = dynamic_cast<Coco3Ram*>(ram.get());
  const bool logical3 = coco3 && !physical;

  uint64_t start = 0;
  if (!addr.empty()) {
    auto [v, ok] = parseUintParam(addr);
    if (ok) {
      // Only a 16-bit address on a Coco3Ram goes through Physical; a larger one is taken as an
      // offset into the RAM. An offset at or past L falls back to 0.
      if (!logical3 || v > 0xFFFF) {
        start = v < L ? v : 0;
      } else {
        start = coco3->Physical(v);
      }
    }
  } else if (logical3) {
    start = coco3->Physical(0);
  }
  // Keeps L - start from wrapping below zero, should Physical give an offset past the end.
  start = std::min(start, L);

  uint64_t count = L - start;
  if (logical3 && addr.empty()) count = std::min<uint64_t>(count, 0x10000);
  if (!length.empty()) {
    auto [n, ok] = parseUintParam(length);
    // A length that runs past the end is ignored, not cut: with L 65536 and start 65000, 1000
    // would reach 66000, so count stays 536.
    if (ok && n != 0 && start + n <= L) count = n;
  }

  if (ramRefreshRequested(q)) {
    if (auto ch = currentChannelToPico.load()) {
      // At most 8192 bytes are fetched; the rest of a longer dump comes from the mirror as it
      // stands. Only an abandoned call ends the request here, other errors fall through to the
      // dump.
      auto got = fetchRamRange(*ch, static_cast<int32_t>(start), static_cast<int32_t>(std::min<uint64_t>(count, 8192)),
                               kRamChunkTimeout, client.GoneCheck());
      if (!got.ok() && got.error().Is(ErrCallAbandoned())) {
        Logf("Web RAM refresh stopped: client gone before the board answered");
        return TextError(req, http::status::service_unavailable, "Stopped: client gone");
      }
      // The board may send more than asked: only what fits is copied.
      if (got.ok() && !got->empty()) {
        size_t n = std::min<uint64_t>(got->size(), L - start);
        if (CopyToTrackRam(a, start, std::span<const uint8_t>(got->data(), n))) ram->NoteWrite();
      }
    }
  }

  core::Bytes bytes = CopyFromTrackRam(a, start, count);
  if (format == "bin" || format == "raw" || format == "binary") {
    HttpResponse res = NewResponse(req, http::status::ok);
    res.set(http::field::content_type, "application/octet-stream");
    res.body().assign(bytes.begin(), bytes.end());
    res.prepare_payload();
    return res;
  }
  if (format == "hex") {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string body;
    body.reserve(bytes.size() * 2 + 1);
    for (uint8_t b : bytes) {
      body.push_back(kDigits[b >> 4]);
      body.push_back(kDigits[b & 15]);
    }
    body.push_back('\n');
    return TextResponse(req, http::status::ok, "text/plain; charset=utf-8", std::move(body));
  }
  return TextResponse(req, http::status::ok, "text/plain; charset=utf-8", FormatRamDump(bytes, start));
}
