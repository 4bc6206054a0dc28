/*
 * Checks the option table, the parser and the option list by handing argument lists to
 * ParseOptions and looking at its outputs and at the global option variables. The parsing tests go
 * through Parse, which puts the variables back to their defaults first so that one case cannot
 * affect the next. Larger groups of cases are tables of arguments, each with a check or an
 * expected message.
 */
#include "base/options.h"

#include <gtest/gtest.h>

namespace {

struct Parsed {
  ParseOutcome outcome;
  std::set<std::string> given;
  std::vector<std::string> positional;
  std::string err;
};

// The reset comes before the parse and not after it, so the globals still hold this call's values
// when the test looks at them. The next call overwrites them, so they must be checked before it.
Parsed Parse(std::vector<std::string> args) {
  ResetOptionsToDefaults();
  Parsed p;
  p.outcome = ParseOptions(args, p.given, p.positional, p.err);
  return p;
}

TEST(Options, TableHasEveryOptionOnce) {
  std::set<std::string> names;
  for (const auto& o : Options()) names.insert(o.name);
  // The set drops repeated names, so equal counts show that no name occurs twice. Adding or
  // removing an option means changing both numbers.
  EXPECT_EQ(Options().size(), 67u);
  EXPECT_EQ(names.size(), 67u);
}

TEST(Options, SyntaxForms) {
  // Mixes one and two dashes, values after an equals sign and values in the next argument. The
  // 0x10 is read as 16, and -2 is a value despite its dash.
  auto p = Parse({"-wire=/dev/ttyACM1", "--baud", "0x10", "-level", "-2", "-cooked", "--reconnect=T", "img.bin", "-n"});
  ASSERT_EQ(p.outcome, ParseOutcome::Ok);
  EXPECT_EQ(WIRE, "/dev/ttyACM1");
  EXPECT_EQ(BAUD, 16u);
  EXPECT_EQ(LEVEL, -2);
  EXPECT_TRUE(COOKED);
  EXPECT_TRUE(RECONNECT);
  EXPECT_FALSE(NO_KEYBOARD);  // after the first positional everything is positional
  EXPECT_EQ(p.positional, (std::vector<std::string>{"img.bin", "-n"}));
  EXPECT_EQ(p.given, (std::set<std::string>{"wire", "baud", "level", "cooked", "reconnect"}));
}

TEST(Options, ValuesAndLastOneWins) {
  struct Case {
    std::vector<std::string> args;
    // The check is a function because it has to read the global after Parse has run; a plain
    // comparison in the table would be evaluated while the table is being built.
    std::function<bool()> check;
  };
  const Case cases[] = {
      {{"-baud", "0o17"}, [] { return BAUD == 15; }},
      {{"-baud", "017"}, [] { return BAUD == 15; }},
      {{"-baud", "0b101"}, [] { return BAUD == 5; }},
      {{"-baud", "0x1_0"}, [] { return BAUD == 16; }},
      {{"-logmax", "18446744073709551615"}, [] { return LogLimit == UINT64_MAX; }},
      {{"-cps", "2.5"}, [] { return CPS == 2.5; }},
      {{"-cooked-drain", "1m30s"}, [] { return COOKED_DRAIN == std::chrono::seconds(90); }},
      {{"-cooked-drain", "500ms"}, [] { return COOKED_DRAIN == std::chrono::milliseconds(500); }},
      {{"-cooked-drain=0"}, [] { return COOKED_DRAIN.count() == 0; }},
      {{"-wire", "a", "-wire", "b"}, [] { return WIRE == "b"; }},
      {{"-brontil=false"}, [] { return !BRONTIL; }},
      {{"-just-get-text="}, [] { return JUST_GET_TEXT.empty(); }},
      {{"--", "-n"}, [] { return !NO_KEYBOARD; }},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    ASSERT_EQ(p.outcome, ParseOutcome::Ok) << c.args[0] << " " << p.err;
    EXPECT_TRUE(c.check()) << c.args[0];
  }
}

TEST(Options, EdgeCasesOfThePositionalBoundary) {
  // BRONTIL is true by default as well, so the positional list is what shows where the word false
  // went.
  auto p = Parse({"-brontil", "false"});
  ASSERT_EQ(p.outcome, ParseOutcome::Ok);
  EXPECT_TRUE(BRONTIL);
  EXPECT_EQ(p.positional, std::vector<std::string>{"false"});

  p = Parse({"game.pak", "-level", "2"});
  EXPECT_EQ(LEVEL, 0);
  EXPECT_EQ(p.positional, (std::vector<std::string>{"game.pak", "-level", "2"}));

  p = Parse({"-just-ping=-5"});
  ASSERT_EQ(p.outcome, ParseOutcome::Ok);
  EXPECT_EQ(JUST_PING, -5);

  // The default is 0 too, so only given shows that the option was seen.
  p = Parse({"-just-restart=0"});
  EXPECT_TRUE(p.given.count("just-restart"));
  EXPECT_EQ(JUST_RESTART, 0u);

  p = Parse({"-", "x"});  // a lone dash is positional
  EXPECT_EQ(p.positional, (std::vector<std::string>{"-", "x"}));
}

TEST(Options, BadOptionsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome want;
    std::string firstLine;
  };
  // 4294967296 is 2 to the power of 32 and does not fit an int32_t. For baud, -1 is a parse error
  // and not a range error, because ParseUnsigned accepts no sign.
  const Case cases[] = {
      {{"-bogus"}, ParseOutcome::Bad, "flag provided but not defined: -bogus"},
      {{"-wire"}, ParseOutcome::Bad, "flag needs an argument: -wire"},
      {{"-level", "x"}, ParseOutcome::Bad, "invalid value \"x\" for flag -level: parse error"},
      {{"-level", "4294967296"}, ParseOutcome::Bad, "invalid value \"4294967296\" for flag -level: value out of range"},
      {{"-baud", "1_000"}, ParseOutcome::Bad, "invalid value \"1_000\" for flag -baud: parse error"},
      {{"-baud", "-1"}, ParseOutcome::Bad, "invalid value \"-1\" for flag -baud: parse error"},
      {{"-cooked=yes"}, ParseOutcome::Bad, "invalid boolean value \"yes\" for -cooked: parse error"},
      {{"-cooked-drain", "2"}, ParseOutcome::Bad, "invalid value \"2\" for flag -cooked-drain: parse error"},
      {{"---wire=x"}, ParseOutcome::Bad, "bad flag syntax: ---wire=x"},
      {{"-h"}, ParseOutcome::Help, "Usage of cordel:"},
      {{"--help"}, ParseOutcome::Help, "Usage of cordel:"},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    // Only the first line is compared, since the option list follows the message. For Help the
    // list's heading is itself the first line.
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine);
    EXPECT_NE(p.err.find("Usage of cordel:"), std::string::npos);
  }
}

TEST(Options, UsageShowsKindHelpAndDefault) {
  std::string u = OptionUsage();
  EXPECT_NE(u.find("  -wire string\n    \tserial device, transport URI (exec:/tcp:///unix://), or board label selector "
                   "(e.g. id=ilvo, b=vexa,v=42m) (default \"/dev/ttyACM0\")\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -cooked-drain duration\n"), std::string::npos);
  // The default is kept as nanoseconds, so this also covers the way DurationText turns it back
  // into text.
  EXPECT_NE(u.find("(default 2s)"), std::string::npos);
  // A one-letter option without a kind word is the case where the help stays on the same line.
  EXPECT_NE(u.find("  -n\tdisable keyboard input\n"), std::string::npos);
  EXPECT_NE(u.find("(default 1073741824)"), std::string::npos);
  // Not the ":8080" that stands for it, which typed as shown serves every interface.
  EXPECT_NE(u.find("  -bind string\n    \tWebServer binds to this address (auto-steps :8080..:8099 when not "
                   "explicitly set) (default \"127.0.0.1:8080\")\n"),
            std::string::npos);
}

}  // namespace
