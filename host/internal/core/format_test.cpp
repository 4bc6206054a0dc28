/*
 * Pins the formatter's exact output in tables of finished results and expected strings. The tests
 * cover verbs with their flags and misuse notes, quoting, the escaping of outside text, and the
 * cause that Errorf keeps. Most cases go through Format; FormatArgs is called directly where an
 * argument must first be marked with AsOutside.
 */
#include "core/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace core {
namespace {

// got is computed while the table is built, so all formatting is done before the loop compares
// anything.
struct Case {
  std::string got, want;
};

// Some wanted strings look odd but are exact. %x of -255 is -ff, a sign and a magnitude rather
// than two's complement. %.0d of 0 leaves an empty field. -2.005 at two places gives -2.00,
// because the nearest double is slightly closer to zero than -2.005.
TEST(Format, VerbsAndFlags) {
  const Case cases[] = {
      {Format("%d|%5d|%-5d|%05d|%+d|% d", 42, 42, 42, -42, 7, 7), "42|   42|42   |-0042|+7| 7"},
      {Format("%x %X %#x %02x %04X %o %#o %b", 255, 255, 255, 5, 0xab, 8, 8, 5), "ff FF 0xff 05 00AB 10 010 101"},
      {Format("% 3x|%x|%x", 5, -255, uint8_t{0x7f}), "  5|-ff|7f"},
      {Format("%.3d|%.0d|%3.2d", 7, 0, 1), "007|| 01"},
      {Format("%c%c%c", 'h', 0xe9, 0x1F600), "h\xc3\xa9\xf0\x9f\x98\x80"},
      {Format("%q", 'x'), "'x'"},
      {Format("%t %v", true, false), "true false"},
      {Format("%s|%10s|%-10s|%.2s", "abc", "abc", "abc", "abc"), "abc|       abc|abc       |ab"},
      {Format("%-59s|", "x"), "x" + std::string(58, ' ') + "|"},
      {Format("%x % x %X %#x", std::string("\x01\xab"), std::string("\x01\xab"), Bytes{0xde, 0xad}, Bytes{1, 2}),
       "01ab 01 ab DEAD 0x0102"},
      {Format("%v %d", Bytes{1, 2, 3}, std::vector<int>{4, 5}), "[1 2 3] [4 5]"},
      {Format("%v %q", std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"}), "[a b] [\"a\" \"b\"]"},
      {Format("%s", Bytes{'h', 'i'}), "hi"},
      {Format("%.6f %f %.2f %8.3f %e %.3e", 3.14159265, 1.5, -2.005, 3.14159, 1234.5678, 0.000123456),
       "3.141593 1.500000 -2.00    3.142 1.234568e+03 1.235e-04"},
      {Format("%v %v %v %v %v %v", 5.0, 0.1, 1e6, 123456789.0, 1e21, 1e-5), "5 0.1 1e+06 1.23456789e+08 1e+21 1e-05"},
      {Format("%g %g %.3g", 100000.0, 2.5, 3.14159), "100000 2.5 3.14"},
      {Format("%v %v", std::numeric_limits<double>::infinity(), std::nan("")), "+Inf NaN"},
      {Format("100%% %d", 1), "100% 1"},
      {Format("%d %d", 1), "1 %!d(MISSING)"},
      {Format("%d", 1, "x"), "1%!(EXTRA string=x)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("%v %v", Error(), Error::New("boom")), "<nil> boom"},
      {Format("%v", int64_t{-9223372036854775807 - 1}), "-9223372036854775808"},
      {Format("%d", uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Format("%*d|%-*d", 4, 1, 3, 2), "   1|2  "},
      {Format("trailing %"), "trailing %!(NOVERB)"},
  };
  // EXPECT_EQ carries on after a mismatch, so one run reports each wrong row.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteMatchesGoStrconv) {
  const Case cases[] = {
      {Format("%q", std::string("a\"b\\c")), R"("a\"b\\c")"},
      {Format("%q", std::string("\a\b\f\n\r\t\v")), R"("\a\b\f\n\r\t\v")"},
      {Format("%q", std::string("\x01\x1b\x7f", 3)), R"("\x01\x1b\x7f")"},
      {Format("%q", std::string("\x00", 1)), R"("\x00")"},
      {Format("%q", std::string("\xff\xfe ok")), R"("\xff\xfe ok")"},
      {Format("%q", std::string("caf\xc3\xa9 \xe2\x82\xac")), "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {Format("%q", std::string("\xc2\x85\xc2\xa0\xe2\x80\xa8")), R"("\u0085\u00a0\u2028")"},
      {Format("%q", std::string("\xed\xa0\x80")), R"("\xed\xa0\x80")"},  // a surrogate is invalid UTF-8
      {Format("%+q", std::string("\xc3\xa9")), R"("\u00e9")"},
      {Format("%#q", std::string("plain")), "`plain`"},
      {Format("%q", Error::New("x\n")), R"("x\n")"},
      {Format("%.2q", std::string("abc")), R"("ab")"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Passing shown text through ShowOutside again must change nothing: the first pass leaves only
// printable characters, and a backslash is not escaped.
TEST(Format, OutsideTextShowsWhatWouldDriveATerminalAsHex) {
  const Case shown[] = {
      {ShowOutside("plain text, tabs\tand all"), "plain text, tabs\\x09and all"},
      {ShowOutside("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash"),
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 back\\slash"},
      {ShowOutside("\x1b[2J\x1b]0;title\x07"), "\\x1b[2J\\x1b]0;title\\x07"},
      {ShowOutside(std::string("\0\r\n\x7f", 4)), "\\x00\\x0d\\x0a\\x7f"},
      {ShowOutside("C1 \x9b raw, \xc2\x9b and \xc2\x80 as UTF-8, \xc2\xa0 kept"),
       "C1 \\x9b raw, \\xc2\\x9b and \\xc2\\x80 as UTF-8, \xc2\xa0 kept"},
      {ShowOutside("\xff \xc3 \xed\xa0\x80 \xe2\x82"), "\\xff \\xc3 \\xed\\xa0\\x80 \\xe2\\x82"},
      {ShowOutside(ShowOutside("\x1b\xc2\x9b")), "\\x1b\\xc2\\x9b"},
      {ShowOutside(""), ""},
  };
  for (const auto& c : shown) EXPECT_EQ(c.got, c.want);

  const Outside text("a\x1b[31m\xc2\x9b\x07");
  // Widths count the escaped form: a BEL becomes the four characters \x07, so %6s adds two spaces.
  // Precision counts the original runes, so %.2s keeps the a and the whole ESC escape.
  const Case verbs[] = {
      {Format("%s|%v|%q|%x", text, text, text, Outside("\x1b")), "a\\x1b[31m\\xc2\\x9b\\x07|a\\x1b[31m\\xc2\\x9b\\x07|"
                                                                 "\"a\\x1b[31m\\u009b\\a\"|1b"},
      {Format("[%6s|%-6s|%.2s]", Outside("\x07"), Outside("\x07"), text), "[  \\x07|\\x07  |a\\x1b]"},
      {Format("%v", std::vector<Outside>{"\x07", "ok"}), "[\\x07 ok]"},
      {Format("%s %v", std::string("\x07"), Error::New("\x07")), "\x07 \x07"},
  };
  for (const auto& c : verbs) EXPECT_EQ(c.got, c.want);

  // Any value can be shown as outside text: an error's text, bytes, a list.
  auto outside = [](std::string_view fmt, const Arg& a) {
    // The span does not own its elements, so the marked copy needs a named array that lives
    // through the call.
    const Arg args[] = {AsOutside(a)};
    return FormatArgs(fmt, args);
  };
  EXPECT_EQ(outside("%v", Error::New("dial \x1b[2J")), "dial \\x1b[2J");
  EXPECT_EQ(outside("%s", Bytes{'o', 0x9b, 'k'}), "o\\x9bk");
  // %v writes bytes as decimal numbers, so 27 appears as digits and needs no escape.
  EXPECT_EQ(outside("%v", Bytes{1, 27}), "[1 27]");
  EXPECT_EQ(outside("%v", std::vector<std::string>{"\x1b"}), "[\\x1b]");
  // Quoting already escapes the ESC, and the outside mark must not escape it a second time.
  EXPECT_EQ(outside("%q", std::string("\x1b")), "\"\\x1b\"");
  EXPECT_EQ(Errorf("status=%d %s", 3, Outside("\x1b[2J")).Message(), "status=3 \\x1b[2J");
}

TEST(Format, ErrorfWrapsTheCause) {
  Error inner = Error::New("no such file");
  Error outer = Errorf("pak %q: %w", "game.pak", inner);
  EXPECT_EQ(outer.Message(), "pak \"game.pak\": no such file");
  // FormatArgs stores the %w argument and Errorf passes it on as the cause, so Unwrap must yield
  // an error equal to inner.
  EXPECT_EQ(outer.Unwrap(), inner);
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_FALSE(inner.Is(outer));
  // The text is the same through %v, but only %w records a cause.
  Error plain = Errorf("%v", inner);
  EXPECT_FALSE(plain.Unwrap());
}

}  // namespace
}  // namespace core
