/*
 * Turns an HTTP request into a board call, or a run of key bytes, on the current channel, and the
 * outcome into a text or binary answer. serveRodeRov takes the channel, gathers the parameters
 * into a BridgeForm, derives the verb from them and picks a handler; a verb without a handler of
 * its own goes to the board under its own name. Handlers that wait also take the client, so that a
 * wait can end when it leaves, which is answered with 503. Other failed calls become 504, and
 * parameters a handler refuses become 400.
 */
#include "web/rpc_bridge.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/logging.h"
#include "base/terminal.h"
#include "console/key_codes.h"
#include "core/exit.h"
#include "core/format.h"
#include "core/strings.h"
#include "core/task.h"
#include "link/board_channel.h"
#include "link/roderov.h"
#include "screen/vdg.h"
#include "web/hex_dump.h"
#include "web/web_ram.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

constexpr const char* kPlain = "text/plain";
constexpr const char* kBinary = "application/octet-stream";

bool IsFormEncoded(const HttpRequest& req) {
  auto it = req.find(http::field::content_type);
  if (it == req.end()) return false;
  std::string_view v(it->value().data(), it->value().size());
  // Parameters after the semicolon are cut off and case is ignored below, so
  // "Application/X-WWW-Form-Urlencoded; charset=UTF-8" still counts as a form. Without a
  // semicolon, find gives npos and the whole value is kept.
  std::string media = core::Trim(v.substr(0, v.find(';')));
  std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
  return media == "application/x-www-form-urlencoded";
}

// The request's form (body values of a form-encoded body first, then the
// query) and, for any other body, its raw text as the fallback.
struct BridgeForm {
  QueryParams values;
  std::string rawBody;

  explicit BridgeForm(const HttpRequest& req) {
    if (IsFormEncoded(req)) {
      values = ParseQuery(req.body());
    } else {
      rawBody = req.body();
    }
    SplitTarget t = SplitRequestTarget(std::string_view(req.target().data(), req.target().size()));
    QueryParams q = ParseQuery(t.query);
    values.insert(values.end(), q.begin(), q.end());
  }

  // The first non-empty value of the names, in order.
  std::string First(std::initializer_list<std::string_view> names) const {
    // The order of the names decides, not the order in the request, and an empty value counts as
    // absent: with an empty "method" and "cmd" set to "ping", the result is "ping".
    for (std::string_view n : names) {
      std::string v = QueryGet(values, n);
      if (!v.empty()) return v;
    }
    return "";
  }
  // Lets a client post the text itself as the body instead of naming a parameter. A form-encoded
  // body leaves rawBody empty, so there a missing parameter gives the empty string.
  std::string FirstOrBody(std::initializer_list<std::string_view> names) const {
    std::string v = First(names);
    return v.empty() ? rawBody : v;
  }
};

// A parameter wins over the path. Otherwise "/pico_rpc/ping" loses its nine-character prefix and
// then one slash, which leaves "ping"; "/pico_rpc/" leaves nothing, and serveRodeRov answers that
// with 400.
std::string VerbOf(const BridgeForm& form, const HttpRequest& req) {
  std::string verb = form.First({"method", "cmd"});
  if (!verb.empty()) return verb;
  std::string path = SplitRequestTarget(std::string_view(req.target().data(), req.target().size())).path;
  std::string_view rest(path);
  if (rest.starts_with("/pico_rpc")) rest.remove_prefix(9);
  if (rest.starts_with("/")) rest.remove_prefix(1);
  return std::string(rest);
}

// The whole string has to be the number: "12x", " 12" and "+12" give nullopt, and so does a value
// beyond int64_t. A leading minus is accepted, so callers check the sign themselves.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Out-of-range input is replaced, not clamped: 4294967295 is taken, while 4294967296 and -1 give
// the fallback.
uint32_t DecimalU32Or(std::string_view s, uint32_t fallback) {
  auto v = ParseDecimal(s);
  return v && *v >= 0 && *v <= 0xFFFFFFFFLL ? static_cast<uint32_t>(*v) : fallback;
}

// Zero counts as unusable too, so with a positive fallback the result is at least 1.
int64_t PositiveDecimalOr(std::string_view s, int64_t fallback) {
  auto v = ParseDecimal(s);
  return v && *v > 0 ? *v : fallback;
}

// A speed above 0 ("inf" too), or nullopt: "nan" and numbers out of range are none.
std::optional<double> ParseCps(const std::string& s) {
  // strtod skips leading white space on its own, so " 5" has to be refused here.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // Written as !(v > 0) because comparisons with NaN are false, which refuses it together with 0
  // and negative numbers. "inf" leaves errno alone and passes, while "1e999" overflows, sets
  // ERANGE and is refused.
  if (end != s.c_str() + s.size() || errno == ERANGE || !(v > 0)) return std::nullopt;
  return v;
}

// Shifting makes the result independent of the host's byte order: 42 gives 2A 00 00 00, or 00 00
// 00 2A with bigEndian. The board verbs differ in the order they are sent, so each caller has to
// choose.
core::Bytes U32Bytes(uint32_t v, bool bigEndian) {
  core::Bytes b = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                   static_cast<uint8_t>(v >> 24)};
  if (bigEndian) std::reverse(b.begin(), b.end());
  return b;
}

core::Bytes ToBytes(std::string_view s) { return core::Bytes(s.begin(), s.end()); }

HttpResponse Ok(const HttpRequest& req, const char* contentType, std::string body) {
  return TextResponse(req, http::status::ok, contentType, std::move(body));
}

HttpResponse Fail(const HttpRequest& req, http::status status, const std::string& message) {
  return TextError(req, status, message);
}

// The answer to a request given up because its client has gone, with its
// one log line; nobody reads it unless the client only stopped sending.
std::optional<HttpResponse> ClientGone(const HttpRequest& req, std::string_view verb, const core::Error& err) {
  // Any other outcome gives nullopt and stays with the caller, which must ask here first: an
  // abandoned call is an error as well and would otherwise be answered as a time-out.
  if (!err.Is(ErrCallAbandoned())) return std::nullopt;
  Logf("Web %s stopped: client gone before the board answered", verb);
  return Fail(req, http::status::service_unavailable, "Stopped: client gone");
}

// A time-out (504) or a failure the board reports (500), named after the verb.
std::optional<HttpResponse> CallFailure(const HttpRequest& req, const char* name, const RpcResponse& resp,
                                        const core::Error& err) {
  if (auto gone = ClientGone(req, name, err)) return gone;
  if (err) return Fail(req, http::status::gateway_timeout, core::Format("%s failed: %v", name, err));
  // Status is the board's own verdict and is looked at only once err has ruled out a failed call;
  // 0 means success.
  if (resp.Status == 0) return std::nullopt;
  return Fail(req, http::status::internal_server_error,
              core::Format("%s error: status=%d message=%s", name, resp.Status, resp.Message));
}

// A key code the board takes: ASCII, the arrows and the page keys. Anything
// else would reach the board as a message type of its own.
bool IsKeyCode(uint8_t b) { return (b >= 0x01 && b <= 0x7F) || (b >= KEY_UP && b <= KEY_PAGE_DOWN); }

// 16 MiB, which also fits the int32_t size that fetchRamRange is given.
constexpr uint64_t kMaxGetRamBytes = 16u << 20;
// Limits width * height to 256 * 256 = 65536, well inside int32_t.
constexpr int64_t kMaxTextSide = 256;
// The longest wait after one key: 0.05 keys per second would ask for 20 s and gets 10.
constexpr nanoseconds kMaxKeyPause = std::chrono::seconds(10);
constexpr nanoseconds kDefaultKeyPause = milliseconds(20);

// A missing or unreadable value is sent as 42, low byte first. The number in the answer is the one
// sent, not one taken from the reply.
HttpResponse Ping(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  uint32_t value = DecimalU32Or(form.First({"value"}), 42);
  auto [resp, err] = RodeRovCall(ch, kVerbPing, U32Bytes(value, false), kPingTimeout, client.GoneCheck());
  if (auto failed = CallFailure(req, "Ping", resp, err)) return *failed;
  return Ok(req, kPlain, core::Format("OK (value=%d)\n", value));
}

// Unlike Ping's value, the mode goes out high byte first, so mode 1 is 00 00 00 01. A missing or
// unreadable mode means 0.
HttpResponse Restart(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  uint32_t mode = DecimalU32Or(form.First({"mode", "bootmode"}), 0);
  auto [resp, err] = RodeRovCall(ch, kVerbRestart, U32Bytes(mode, true), kRestartTimeout, client.GoneCheck());
  if (auto failed = CallFailure(req, "Restart", resp, err)) return *failed;
  return Ok(req, kPlain, core::Format("OK (restarted into mode %d)\n", mode));
}

// Handles its errors without CallFailure because a nonzero status can be a success here:
// kStatusTclBye is answered like 0. For other statuses the error text is taken from the reply's
// Data, not its Message, and the answer is 400 instead of 500.
HttpResponse Inject(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  std::string cmd = core::Trim(form.FirstOrBody({"cmd", "tcl"}));
  if (cmd.empty()) return Fail(req, http::status::bad_request, "Missing Tcl command to inject");
  auto [resp, err] = RodeRovCall(ch, kVerbInject, ToBytes(cmd), kInjectTimeout, client.GoneCheck());
  if (auto gone = ClientGone(req, "Inject", err)) return *gone;
  if (err) return Fail(req, http::status::gateway_timeout, core::Format("Inject failed: %v", err));
  std::string out(resp.Data.begin(), resp.Data.end());
  if (resp.Status != 0 && resp.Status != kStatusTclBye) {
    return Fail(req, http::status::bad_request, core::Format("Inject error (status %d): %s", resp.Status, out));
  }
  // The body ends in a newline even when the command printed nothing.
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  return Ok(req, kPlain, std::move(out));
}

// Sends the whole text in one call and leaves the timing to the board. The request has no fields
// of its own for that timing, so Length carries the ticks a key is down and Flags the ticks it is
// up, both worked out from cps, or from 5 when it is missing or unreadable.
HttpResponse Type(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  std::string text = UnescapeTypeText(form.FirstOrBody({"text", "data"}));
  if (text.empty()) return Fail(req, http::status::bad_request, "Missing text to type");
  double cps = ParseCps(form.First({"cps"})).value_or(5);
  auto [down, up] = CpsToTicks(cps);
  RpcRequest call;
  call.Method = kVerbType;
  call.Data = ToBytes(text);
  call.Length = down;
  call.Flags = up;
  auto [resp, err] = RodeRovCallReq(ch, std::move(call), kTypeTimeout, client.GoneCheck());
  if (auto failed = CallFailure(req, "Type", resp, err)) return *failed;
  return Ok(req, kPlain,
            core::Format("OK (queued %d chars at %.2f cps, %d down / %d up ticks)\n", text.size(), cps, down, up));
}

// Sends each key as a one-byte message outside the RPC scheme, so there is no reply to wait for
// and the pacing happens here. An empty text is no error and reports 0 keys.
HttpResponse Keys(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  std::string text = UnescapeTypeText(form.FirstOrBody({"text", "data"}));
  // Checks the whole text before anything is sent, so a bad byte in the middle leaves no
  // half-typed input behind.
  for (unsigned char b : text) {
    if (!IsKeyCode(b)) return Fail(req, http::status::bad_request, core::Format("Bad key byte $%02x", b));
  }
  nanoseconds pause = kDefaultKeyPause;
  if (auto cps = ParseCps(form.First({"cps"}))) {
    // 1000 keys per second give 1,000,000 ns, and an infinite speed gives 0. The limit is compared
    // as a double before the cast, because a tiny speed gives a number that int64_t can't hold.
    double ns = 1e9 / *cps;
    pause = ns >= static_cast<double>(kMaxKeyPause.count()) ? kMaxKeyPause : nanoseconds(static_cast<int64_t>(ns));
  }
  for (size_t sent = 0; sent < text.size(); ++sent) {
    // Asked before each key, the first included, so a client that left early gets none sent. The
    // count covers keys already handed to the channel, which are not taken back.
    if (client.Gone()) {
      Logf("Web keys stopped: client gone after %d of %d keys", sent, text.size());
      return Fail(req, http::status::service_unavailable,
                  core::Format("Stopped: client gone after %d of %d keys", sent, text.size()));
    }
    WriteBytes(ch, core::Bytes{static_cast<uint8_t>(text[sent])});
    // Ends early when the client goes; the check above then stops the burst.
    client.PauseUnlessGone(pause);
  }
  return Ok(req, kPlain, core::Format("OK (sent %d keys)\n", text.size()));
}

HttpResponse GetRam(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  auto [addr, addrOk] = parseUintParam(form.First({"addr"}));
  auto [sizeValue, sizeOk] = parseUintParam(form.First({"size"}));
  // Without a readable size, 0x10000 = 65536 bytes are read.
  uint64_t size = sizeOk ? sizeValue : 0x10000;
  // Has to come before the cast to int32_t below, which could turn a huge size into a small or
  // negative one.
  if (size > kMaxGetRamBytes) return Fail(req, http::status::bad_request, "Bad size");
  auto got = fetchRamRange(ch, static_cast<int32_t>(addrOk ? addr : 0), static_cast<int32_t>(size), kRamChunkTimeout,
                           client.GoneCheck());
  if (!got.ok()) {
    if (auto gone = ClientGone(req, "Get-ram", got.error())) return *gone;
    return Fail(req, http::status::gateway_timeout, core::Format("Get-ram failed: %v", got.error()));
  }
  if (form.First({"format"}) == "hex") return Ok(req, kPlain, FormatCanonicalHexDump(*got));
  return Ok(req, kBinary, std::string(got->begin(), got->end()));
}

// Reads width * height bytes in one range, by default 32 * 16 = 512 from address 1024, and decodes
// them into lines of text.
HttpResponse GetText(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const RequestClient& client) {
  auto [addr, addrOk] = parseUintParam(form.First({"addr"}));
  int64_t width = PositiveDecimalOr(form.First({"width"}), 32);
  int64_t height = PositiveDecimalOr(form.First({"height"}), 16);
  if (width > kMaxTextSide || height > kMaxTextSide) return Fail(req, http::status::bad_request, "Bad size");
  auto got = fetchRamRange(ch, static_cast<int32_t>(addrOk ? addr : 1024), static_cast<int32_t>(width * height),
                           kRamChunkTimeout, client.GoneCheck());
  if (!got.ok()) {
    if (auto gone = ClientGone(req, "Get-text", got.error())) return *gone;
    return Fail(req, http::status::gateway_timeout, core::Format("Get-text failed: %v", got.error()));
  }
  const core::Bytes& b = *got;
  std::string out;
  // One more per row for its newline: (32 + 1) * 16 = 528 by default.
  out.reserve(static_cast<size_t>((width + 1) * height));
  for (int64_t row = 0; row < height; ++row) {
    for (int64_t col = 0; col < width; ++col) {
      // Rows lie one after the other: row 2, column 5 at width 32 is byte 69. Where fewer bytes
      // came than were asked for, the rest is filled with blanks so that the shape stays.
      size_t i = static_cast<size_t>(row * width + col);
      out.push_back(i < b.size() ? decodeVdgByte(b[i]) : ' ');
    }
    out.push_back('\n');
  }
  return Ok(req, kPlain, std::move(out));
}

HttpResponse ShutDown(const HttpRequest& req) {
  // The answer goes out before the program ends; without a thread to wait
  // for it, the program ends at once all the same.
  if (core::Go("web-shutdown", [] {
        std::this_thread::sleep_for(milliseconds(100));
        // Has to come before Exit, since nothing after that call could put the terminal back.
        RestoreSttyState();
        core::Exit(0);
      })) {
    RestoreSttyState();
    core::Exit(0);
  }
  return Ok(req, kPlain, "OK (cordel shutting down)\n");
}

// Sends a verb this bridge has no handler for, with its data as given. Only a failed call becomes
// an error; otherwise the reply's data goes back byte for byte.
HttpResponse PassThrough(const HttpRequest& req, const BridgeForm& form, ToPico& ch, const std::string& verb,
                         const RequestClient& client) {
  auto [resp, err] = RodeRovCall(ch, verb, ToBytes(form.FirstOrBody({"data"})), kPassThroughTimeout,
                                 client.GoneCheck());
  if (auto gone = ClientGone(req, core::Format("RPC %q", verb), err)) return *gone;
  if (err) return Fail(req, http::status::gateway_timeout, core::Format("RPC %q failed: %v", verb, err));
  return Ok(req, kBinary, std::string(resp.Data.begin(), resp.Data.end()));
}

}  // namespace

HttpResponse serveRodeRov(const HttpRequest& req, const RequestClient& client) {
  // The shared_ptr keeps this channel alive until the answer is ready, even if
  // currentChannelToPico changes meanwhile, so the handlers can take a plain reference. Without a
  // channel even shutdown is refused.
  std::shared_ptr<ToPico> ch = currentChannelToPico.load();
  if (!ch) return Fail(req, http::status::service_unavailable, "Pico serial connection not active");
  BridgeForm form(req);
  std::string verb = VerbOf(form, req);
  if (verb.empty()) {
    return Fail(req, http::status::bad_request,
                "Missing 'method' or 'cmd' parameter (allowed: ping, restart, inject, type, get-text, get-ram, exit)");
  }
  if (verb == "ping") return Ping(req, form, *ch, client);
  if (verb == "restart") return Restart(req, form, *ch, client);
  if (verb == "inject") return Inject(req, form, *ch, client);
  if (verb == "type") return Type(req, form, *ch, client);
  if (verb == "keys" || verb == "key") return Keys(req, form, *ch, client);
  if (verb == "get-ram") return GetRam(req, form, *ch, client);
  if (verb == "get-text") return GetText(req, form, *ch, client);
  if (verb == "shutdown" || verb == "exit" || verb == "kill") return ShutDown(req);
  // The names above are compared exactly, so "Ping" ends up here and is sent to the board as
  // written.
  return PassThrough(req, form, *ch, verb, client);
}
