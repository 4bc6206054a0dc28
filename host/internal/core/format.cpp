#include "core/format.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace core {
namespace {

// hasWidth and hasPrec tell an absent number from a written zero: %.0d of 0 prints nothing, while
// %d of 0 prints 0.
struct Spec {
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool hasWidth = false, hasPrec = false;
  int width = 0, prec = 0;
  char32_t verb = 0;
};

// Surrogates and values past 0x10FFFF have no UTF-8 form, so they become U+FFFD first and the
// branches can assume a valid rune. 0xE9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give
// C3 A9.
void AppendUtf8(std::string& out, char32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or
// 0xFFFD with length 1 for an invalid byte.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  // A plain char may be signed, and bytes from 0x80 up would then compare as negative. i must be
  // below s.size().
  const auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // Checks the bound before it reads, so a sequence cut off by the end of s counts as invalid. cb
  // does not check and may run only after cont has passed for the same k.
  auto cont = [&](size_t k) { return i + k < s.size() && (static_cast<uint8_t>(s[i + k]) & 0xC0) == 0x80; };
  auto cb = [&](size_t k) { return static_cast<char32_t>(static_cast<uint8_t>(s[i + k]) & 0x3F); };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so the range opens at 0xC2.
  if (b0 >= 0xC2 && b0 <= 0xDF && cont(1)) return {((b0 & 0x1F) << 6) | cb(1), 2};
  if (b0 >= 0xE0 && b0 <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((b0 & 0x0F) << 12) | (cb(1) << 6) | cb(2);
    // Rejects overlong forms and encoded surrogates. ED A0 80 gives 0xD800, fails here and is then
    // consumed as three invalid bytes, one per call.
    if (r >= 0x800 && !(r >= 0xD800 && r <= 0xDFFF)) return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((b0 & 0x07) << 18) | (cb(1) << 12) | (cb(2) << 6) | cb(3);
    if (r >= 0x10000 && r <= 0x10FFFF) return {r, 4};
  }
  // A U+FFFD that really stands in the text decodes with length 3, so callers must test the length
  // as well as the rune to recognise an invalid byte.
  return {0xFFFD, 1};
}

// Printable in the sense of Go's strconv.IsPrint, for the ranges a console meets.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  // Takes in the C1 controls and the no-break space 0xA0, which would look like an ordinary space
  // if it were printed bare.
  if (r < 0xA1 || r == 0xAD) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // The last two code points of each plane are noncharacters. The mask ignores the plane and the
  // lowest bit, so 0xFFFE and 0x1FFFF both match.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return r <= 0x10FFFF;
}

const char kLowerHex[] = "0123456789abcdef";
const char kUpperHex[] = "0123456789ABCDEF";

void AppendHexByte(std::string& out, uint8_t b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  // Both characters are printable, so this must come before the printable test or they would go
  // out bare. Only the quote in use is escaped.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    AppendHexByte(out, static_cast<uint8_t>(r));
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out.push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    // Writes the byte itself, not U+FFFD, so the quoted text still shows which byte was there.
    if (n == 1 && r == 0xFFFD) {
      AppendHexByte(out, static_cast<uint8_t>(s[i]));
    } else {
      AppendEscapedRune(out, r, quote, asciiOnly);
    }
    i += n;
  }
  out.push_back(quote);
  return out;
}

// An invalid byte counts as one rune. Pad measures with this, so widths are in runes, not bytes:
// "caf\xc3\xa9" holds 5 bytes but counts 4.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).second;
  return n;
}

// Cuts only between decoded sequences, so a valid multi-byte rune is never split. Text with fewer
// runes than asked for comes back whole.
std::string TruncateRunes(std::string_view s, size_t runes) {
  size_t i = 0;
  for (size_t k = 0; k < runes && i < s.size(); ++k) i += DecodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

// Borrows both the output string and wrapped, so they must outlive it. wrapped may be null, and
// then %w merely prints.
class Formatter {
 public:
  Formatter(std::string& out, Error* wrapped) : out_(out), wrapped_(wrapped) {}

  void Pad(std::string_view s, const Spec& sp) {
    size_t n = RuneCount(s);
    // Width is a minimum, so longer text goes out whole. This test also keeps the unsigned
    // subtraction below from wrapping.
    if (!sp.hasWidth || static_cast<size_t>(sp.width) <= n) {
      out_ += s;
      return;
    }
    size_t pad = sp.width - n;
    if (sp.minus) {
      out_ += s;
      out_.append(pad, ' ');
    } else {
      out_.append(pad, sp.zero ? '0' : ' ');
      out_ += s;
    }
  }

  // Digits are collected lowest first, so leading zeros can be pushed at the back before the final
  // append reverses them. Sign and magnitude come apart so that the smallest int64 and the largest
  // uint64 both fit.
  void Integer(uint64_t mag, bool neg, const Spec& sp, char32_t verb) {
    int base = 10;
    const char* digits = kLowerHex;
    switch (verb) {
      case 'x': base = 16; break;
      case 'X': base = 16; digits = kUpperHex; break;
      case 'o': case 'O': base = 8; break;
      case 'b': base = 2; break;
      default: base = 10; break;
    }
    std::string num;
    if (!(sp.hasPrec && sp.prec == 0 && mag == 0)) {
      do {
        num.push_back(digits[mag % base]);
        mag /= base;
      } while (mag);
    }
    int prec = sp.hasPrec ? sp.prec : 0;
    bool zeroPad = false;
    // Turns the width into a digit count, less one for a sign, so that zeros land between sign and
    // digits. For %05d of -42, prec is 5 - 1 = 4, the digits become 0042 and the result is -0042.
    if (!sp.hasPrec && sp.zero && sp.hasWidth && !sp.minus) {
      prec = sp.width;
      if (neg || sp.plus || sp.space) prec--;
      zeroPad = true;
    }
    std::string prefix;
    if (sp.sharp) {
      if (base == 16) prefix = verb == 'X' ? "0X" : "0x";
      if (base == 2) prefix = "0b";
      // num is reversed, so back() is the leading digit. A zero is added only if none leads
      // already: 8 gives 010, while 0 stays 0.
      if (base == 8 && (num.empty() || num.back() != '0')) num.push_back('0');
    }
    if (verb == 'O') prefix = "0o";
    if (zeroPad) prec -= static_cast<int>(prefix.size());
    while (static_cast<int>(num.size()) < prec) num.push_back('0');
    std::string s;
    if (neg) s.push_back('-');
    else if (sp.plus) s.push_back('+');
    else if (sp.space) s.push_back(' ');
    s += prefix;
    s.append(num.rbegin(), num.rend());
    // Any zeros are in place by now, and Pad would put more in front of the sign. With a precision
    // the width is filled with spaces: %05.3d of 7 gives two spaces and 007.
    Spec nz = sp;
    nz.zero = false;
    Pad(s, nz);
  }

  void Float(double v, const Spec& sp, char32_t verb) {
    std::string s;
    if (std::isnan(v)) {
      s = "NaN";
    } else if (std::isinf(v)) {
      s = v < 0 ? "-Inf" : "+Inf";
    } else if ((verb == 'v' || verb == 'g' || verb == 'G') && !sp.hasPrec) {
      s = Shortest(v, verb == 'G');
    } else {
      char fmtbuf[16];
      int prec = sp.hasPrec ? sp.prec : 6;
      char conv = static_cast<char>(verb == 'F' ? 'f' : verb);
      std::snprintf(fmtbuf, sizeof fmtbuf, "%%%s.%d%c", sp.sharp ? "#" : "", prec, conv);
      char buf[512];
      std::snprintf(buf, sizeof buf, fmtbuf, v);
      s = buf;
    }
    // True for either sign, including the plus of +Inf. The sign is split off so that flags can
    // replace it and zeros can go behind it.
    bool neg = !s.empty() && (s[0] == '-' || s[0] == '+');
    std::string sign;
    if (neg) {
      sign = s.substr(0, 1);
      s = s.substr(1);
    }
    if (sign.empty() || sign == "+") {
      if (sp.plus) sign = "+";
      else if (sp.space) sign = " ";
      else if (sign == "+" && !std::isinf(v)) sign.clear();
    }
    bool finite = std::isfinite(v);
    // Inf and NaN are left to Pad's spaces. For %08.3f of -3.14159 the sign leaves w = 7, so 3.142
    // gets two zeros and the result is -003.142.
    if (sp.zero && sp.hasWidth && !sp.minus && finite) {
      int w = sp.width - static_cast<int>(sign.size());
      if (static_cast<int>(s.size()) < w) s.insert(0, w - s.size(), '0');
    }
    Spec nz = sp;
    nz.zero = false;
    Pad(sign + s, nz);
  }

  // Shortest representation that reads back the same, laid out as Go's %v/%g.
  static std::string Shortest(double v, bool upper) {
    char buf[64];
    // Scientific form yields digits and exponent separately at any magnitude. 1234.5 becomes
    // 1.2345e+03: digits 12345 and exp 3, so the point goes after exp + 1 = 4 digits.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string sci(buf, res.ptr);
    bool neg = sci[0] == '-';
    if (neg) sci.erase(0, 1);
    size_t e = sci.find('e');
    std::string mant = sci.substr(0, e);
    int exp = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mant) {
      if (c != '.') digits.push_back(c);
    }
    std::string out = neg ? "-" : "";
    if (exp < -4 || exp >= 6) {  // Go: shortest form switches at precision 6
      out += digits.substr(0, 1);
      if (digits.size() > 1) out += "." + digits.substr(1);
      char eb[16];
      std::snprintf(eb, sizeof eb, "%c%c%02d", upper ? 'E' : 'e', exp < 0 ? '-' : '+', std::abs(exp));
      out += eb;
    } else if (exp < 0) {
      // For 0.00015, exp is -4 and the digits are 15, so three zeros follow the point.
      out += "0." + std::string(-exp - 1, '0') + digits;
    } else if (static_cast<int>(digits.size()) <= exp + 1) {
      // For 100000 the only digit is 1 and exp is 5, so 5 + 1 - 1 = 5 zeros follow.
      out += digits + std::string(exp + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return out;
  }

  // Precision counts input bytes here, not output digits. The sharp flag puts 0x once in front, or
  // before each byte when the space flag separates them: 0xde 0xad.
  void Hex(std::string_view s, const Spec& sp, bool upper) {
    const char* digits = upper ? kUpperHex : kLowerHex;
    size_t n = s.size();
    if (sp.hasPrec && static_cast<size_t>(sp.prec) < n) n = sp.prec;
    std::string r;
    for (size_t i = 0; i < n; ++i) {
      if (sp.space && i > 0) r.push_back(' ');
      if (sp.sharp && (sp.space || i == 0)) r += upper ? "0X" : "0x";
      const auto b = static_cast<uint8_t>(s[i]);
      r.push_back(digits[b >> 4]);
      r.push_back(digits[b & 0xF]);
    }
    Spec nz = sp;
    nz.zero = false;
    Pad(r, nz);
  }

  void Str(std::string_view s, const Spec& sp, char32_t verb, const Arg& a) {
    switch (verb) {
      case 'v':
      case 's':
        // Truncates before escaping, so precision counts runes of the original text and no \xNN is
        // cut in half. The width then applies to the longer, shown form.
        if (a.outside) Pad(ShowOutside(sp.hasPrec ? TruncateRunes(s, sp.prec) : s), sp);
        else Pad(sp.hasPrec ? TruncateRunes(s, sp.prec) : std::string(s), sp);
        return;
      case 'q': {
        std::string t = sp.hasPrec ? TruncateRunes(s, sp.prec) : std::string(s);
        // Backquoted text has no escapes, so a backquote, an invalid byte or an unprintable rune
        // other than tab falls back to double quotes.
        if (sp.sharp && t.find('`') == std::string::npos) {
          bool plain = true;
          for (size_t i = 0; i < t.size();) {
            auto [r, n] = DecodeRune(t, i);
            if ((n == 1 && r == 0xFFFD) || (r != '\t' && !IsPrint(r))) plain = false;
            i += n;
          }
          if (plain) {
            Pad("`" + t + "`", sp);
            return;
          }
        }
        Pad(QuoteWith(t, '"', sp.plus), sp);
        return;
      }
      case 'x':
        Hex(s, sp, false);
        return;
      case 'X':
        Hex(s, sp, true);
        return;
      default:
        BadVerb(verb, a);
    }
  }

  // Calls One again with 'v', which each kind accepts, so the recursion ends there. Another verb
  // could lead straight back here.
  void BadVerb(char32_t verb, const Arg& a) {
    out_ += "%!";
    AppendUtf8(out_, verb);
    out_ += "(";
    if (a.kind == Arg::Kind::Nil) {
      out_ += "<nil>";
    } else {
      out_ += a.type;
      out_ += "=";
      Spec plain;
      One(a, plain, 'v');
    }
    out_ += ")";
  }

  void One(const Arg& a, const Spec& sp, char32_t verb) {
    using K = Arg::Kind;
    switch (a.kind) {
      case K::Nil:
        if (verb == 'v' || verb == 'w') Pad("<nil>", sp);
        else BadVerb(verb, a);
        return;
      case K::Bool:
        if (verb == 'v' || verb == 't') Pad(a.b ? "true" : "false", sp);
        else BadVerb(verb, a);
        return;
      case K::Int:
      case K::Uint: {
        const bool neg = a.kind == K::Int && a.i < 0;
        // Negates in unsigned arithmetic, because -a.i would overflow for the smallest int64.
        // There 0 - 2^63 wraps to 2^63, the right magnitude.
        const uint64_t mag = a.kind == K::Uint ? a.u : neg ? (0 - static_cast<uint64_t>(a.i)) : static_cast<uint64_t>(a.i);
        switch (verb) {
          case 'v': case 'd': Integer(mag, neg, sp, 'd'); return;
          case 'x': case 'X': case 'o': case 'O': case 'b': Integer(mag, neg, sp, verb); return;
          case 'c': {
            std::string s;
            // The range is checked before narrowing to 32 bits; otherwise 0x100000041 would turn
            // into 'A'.
            AppendUtf8(s, neg ? 0xFFFD : static_cast<char32_t>(mag > 0x10FFFF ? 0xFFFD : mag));
            Pad(s, sp);
            return;
          }
          case 'q': {
            std::string s = "'";
            char32_t r = neg || mag > 0x10FFFF ? 0xFFFD : static_cast<char32_t>(mag);
            AppendEscapedRune(s, r, '\'', sp.plus);
            s += "'";
            Pad(s, sp);
            return;
          }
          case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
          default:
            BadVerb(verb, a);
            return;
        }
      }
      case K::Float:
        switch (verb) {
          case 'v': case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
            Float(a.f, sp, verb);
            return;
          default:
            BadVerb(verb, a);
            return;
        }
      case K::Str:
        Str(a.s, sp, verb, a);
        return;
      case K::Bytes: {
        std::string_view s(reinterpret_cast<const char*>(a.bytes.data()), a.bytes.size());
        // These verbs take the bytes as one text. Others format each byte as its own number, with
        // the width applied to each.
        if (verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') {
          Str(s, sp, verb, a);
          return;
        }
        out_ += "[";
        for (size_t k = 0; k < a.bytes.size(); ++k) {
          if (k) out_ += " ";
          One(Arg(a.bytes[k]), sp, verb);
        }
        out_ += "]";
        return;
      }
      case K::Err:
        // *wrapped_ tests false until an error is stored, so a later %w cannot replace the first
        // cause.
        if (verb == 'w' && wrapped_ && !*wrapped_) *wrapped_ = a.err;
        if (verb == 'w') verb = 'v';
        Str(a.err.Message(), sp, verb, a);
        return;
      case K::List:
        out_ += "[";
        for (size_t k = 0; k < a.list.size(); ++k) {
          if (k) out_ += " ";
          One(a.list[k], sp, verb);
        }
        out_ += "]";
        return;
    }
  }

 private:
  std::string& out_;
  Error* wrapped_;
};

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }

std::string ShowOutside(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    const bool invalid = n == 1 && r == 0xFFFD;
    if (invalid || r < 0x20 || (r >= 0x7F && r <= 0x9F)) {
      // Escapes each byte of the sequence, so U+009B shows as \xc2\x9b and stays distinct from a
      // raw 0x9b.
      for (size_t k = 0; k < n; ++k) AppendHexByte(out, static_cast<uint8_t>(s[i + k]));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

Arg AsOutside(Arg a) {
  a.outside = true;
  // Str looks at the flag of the element it is given, not of the list around it, so nested lists
  // need marking at each depth.
  for (auto& e : a.list) e = AsOutside(std::move(e));
  return a;
}

std::string FormatArgs(std::string_view fmt, std::span<const Arg> args, Error* wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  Formatter f(out, wrapped);
  size_t argi = 0;
  // Uses up an argument even if it is no integer, so the verbs after a bad * still meet their own
  // arguments.
  auto intArg = [&](int& dst) -> bool {
    if (argi >= args.size()) return false;
    const Arg& a = args[argi++];
    if (a.kind == Arg::Kind::Int) dst = static_cast<int>(a.i);
    else if (a.kind == Arg::Kind::Uint) dst = static_cast<int>(a.u);
    else return false;
    return true;
  };
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t j = fmt.find('%', i);
      if (j == std::string_view::npos) j = fmt.size();
      out.append(fmt.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < fmt.size(); ++i) {
      char fl = fmt[i];
      // Minus cancels zero in either order: %-05d and %0-5d both fill with spaces on the right.
      if (fl == '-') { sp.minus = true; sp.zero = false; }
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else if (fl == ' ') sp.space = true;
      else break;
    }
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      sp.hasWidth = intArg(sp.width);
      if (!sp.hasWidth) out += "%!(BADWIDTH)";
      // A negative * width means left alignment: -4 with the value 1 gives 1 and three spaces.
      if (sp.width < 0) { sp.width = -sp.width; sp.minus = true; sp.zero = false; }
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.hasWidth = true;
        sp.width = sp.width * 10 + (fmt[i++] - '0');
        // Clamping after each digit keeps the next multiplication within int, however long the run
        // of digits.
        if (sp.width > 1000000) sp.width = 1000000;
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits counts as precision 0, so %.d acts like %.0d.
      sp.hasPrec = true;
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        if (!intArg(sp.prec) || sp.prec < 0) { sp.hasPrec = false; sp.prec = 0; out += "%!(BADPREC)"; }
      } else {
        while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
          sp.prec = sp.prec * 10 + (fmt[i++] - '0');
          if (sp.prec > 1000000) sp.prec = 1000000;
        }
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    auto [verb, n] = DecodeRune(fmt, i);
    i += n;
    // Comes before the missing-argument test, because %% uses no argument and must work when none
    // are left.
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      AppendUtf8(out, verb);
      out += "(MISSING)";
      continue;
    }
    f.One(args[argi++], sp, verb);
  }
  // Leftovers are printed with 'v', so an extra error is shown but never recorded as the wrapped
  // cause.
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type;
      out += "=";
      Spec plain;
      f.One(args[k], plain, 'v');
    }
    out += ")";
  }
  return out;
}

}  // namespace core
