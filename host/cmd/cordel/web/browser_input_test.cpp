/*
 * Checks browser input from both ends: JSON text into events, and events into terminal lines,
 * callbacks and console codes. Table-driven cases pin the key codes and the quoting of key names.
 * LogCapture shows which lookups log, and recording callbacks show the order and arguments of
 * dispatched events.
 */
#include "web/browser_input.h"

#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace {

TEST(KeystrokeValue, MapsKeyNamesToConsoleCodes) {
  struct Case {
    uint32_t flags;
    const char* key;
    int code;
  } cases[] = {
      {0, "a", 97},          {1, "A", 65},          {2, "c", 99},  // Ctrl changes nothing
      {0, " ", 32},          {0, "F1", 12},         {0, "Home", 12},       {0, "Clear", 12},
      {0, "Enter", 10},      {0, "Tab", 9},         {0, "Backspace", 8},   {0, "Delete", 127},
      {0, "Escape", 27},     {1, "Escape", 127},    {0, "ArrowUp", 128},   {1, "ArrowUp", 132},
      {0, "ArrowDown", 129}, {1, "ArrowDown", 133}, {0, "ArrowLeft", 130}, {1, "ArrowLeft", 130},
      {0, "ArrowRight", 131}, {0, "PageUp", 132},   {0, "PageDown", 133},  {0, "Shift", 0},
      {0, "Control", 0},     {0, "Alt", 0},         {0, "Meta", 0},        {0, "CapsLock", 0},
  };
  // Must exist before the lookups, since the last check relies on it to show that no key in the
  // table, not even a lone modifier with code 0, was logged as unknown.
  LogCapture logs;
  for (const auto& c : cases) EXPECT_EQ(KeystrokeValue(c.flags, c.key), c.code) << c.key << " flags " << c.flags;
  EXPECT_TRUE(logs.Lines().empty());
}

TEST(KeystrokeValue, UnknownNamesLogAndGiveNoKey) {
  LogCapture logs;
  EXPECT_EQ(KeystrokeValue(3, "F5"), 0);
  EXPECT_EQ(KeystrokeValue(0, "\xc3\xa9"), 0);  // an accented letter: two bytes
  // The flags are logged in hex and the name in quotes. Both calls return 0, as a lone modifier
  // does, so the log line is what tells an unknown key apart.
  EXPECT_EQ(logs.Lines(), (std::vector<std::string>{"KV?  [[[3,\"F5\"]]]  ", "KV?  [[[0,\"é\"]]]  "}));
}

TEST(KeyLine, PrefixesModifiersInFixedOrder) {
  InputEvent ev{.Type = "keydown", .Key = "x"};
  EXPECT_EQ(KeyLine(ev), "KEY: x\n");
  ev.Ctrl = ev.Shift = true;
  // Ctrl and Shift are set here and Alt is added later, yet ALT+ lands between them: the order
  // comes from KeyLine, not from the event.
  EXPECT_EQ(KeyLine(ev), "KEY: CTRL+SHIFT+x\n");
  ev.Alt = true;
  EXPECT_EQ(KeyLine(ev), "KEY: CTRL+ALT+SHIFT+x\n");
}

TEST(KeyLine, NamesThatCouldDriveTheTerminalAreQuotedAndCut) {
  struct Case {
    std::string key, line;
  } cases[] = {
      {"ArrowUp", "KEY: ArrowUp\n"},
      {"\xc3\xa9", "KEY: \xc3\xa9\n"},                    // printable UTF-8 stays
      {"\x1b[2J", "KEY: \"\\x1b[2J\"\n"},                 // an escape sequence
      {"a\nb", "KEY: \"a\\nb\"\n"},                       // a line break
      {"\xff", "KEY: \"\\xff\"\n"},                       // not UTF-8
      {"\xc2\x9b" "31m", "KEY: \"\\u009b31m\"\n"},        // C1 control (CSI)
      {"\xed\xa0\x80", "KEY: \"\\xed\\xa0\\x80\"\n"},     // a surrogate
      {"\x1b" + std::string(100, 'z'), "KEY: \"\\x1b" + std::string(63, 'z') + "\"\n"},
  };
  // The last row has 101 bytes. The cut to 64 is made before quoting, so the escape byte and 63
  // letters remain, and the four characters of \x1b do not count against the limit.
  for (const auto& c : cases) {
    InputEvent ev{.Type = "keydown", .Key = c.key};
    EXPECT_EQ(KeyLine(ev), c.line);
  }
}

TEST(ParseInputEvent, ReadsTheFieldsAndRefusesOtherShapes) {
  // This message has no x or y, so it also shows that fields may be missing.
  auto ev = ParseInputEvent(R"({"type":"keydown","key":"a","ctrl":true,"shift":false,"alt":true})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type, "keydown");
  EXPECT_EQ(ev->Key, "a");
  EXPECT_TRUE(ev->Ctrl);
  EXPECT_FALSE(ev->Shift);
  EXPECT_TRUE(ev->Alt);
  auto m = ParseInputEvent(R"({"type":"mousedown","key":"mouse_left","x":12,"y":-3})");
  ASSERT_TRUE(m);
  // Coordinates are signed, and negative ones pass through unchanged.
  EXPECT_EQ(m->X, 12);
  EXPECT_EQ(m->Y, -3);
  EXPECT_TRUE(ParseInputEvent(R"({"type":"ping"})"));  // ignored later, not malformed
  // The first two fail to parse, the array is valid JSON but no object, and the other three hold a
  // field of the wrong type. One bad field refuses the whole event, even when its type is good.
  for (const char* bad : {"", "not json", "[1,2]", R"({"type":5})", R"({"type":"mousemove","x":"1"})",
                          R"({"type":"keydown","ctrl":"yes"})"}) {
    EXPECT_FALSE(ParseInputEvent(bad)) << bad;
  }
}

TEST(HandleInputEvent, CallsTheCallbackOfEachEvent) {
  std::vector<std::string> calls;
  WebConsoleConfig cfg;
  cfg.Key = [&](uint32_t f, const std::string& k) { calls.push_back("key " + std::to_string(f) + " " + k); };
  cfg.Move = [&](int x, int y) { calls.push_back("move " + std::to_string(x) + "," + std::to_string(y)); };
  cfg.Down = [&](int x, int y) { calls.push_back("down " + std::to_string(x) + "," + std::to_string(y)); };
  cfg.Up = [&](int x, int y) { calls.push_back("up " + std::to_string(x) + "," + std::to_string(y)); };
  HandleInputEvent({.Type = "mousemove", .Key = "", .X = 1, .Y = 2}, cfg);
  HandleInputEvent({.Type = "mousedown", .Key = "mouse_left", .X = 3, .Y = 4}, cfg);
  HandleInputEvent({.Type = "mouseup", .Key = "mouse_left", .X = 5, .Y = 6}, cfg);
  // An unknown type reaches no callback, so the expected list has no entry for it.
  HandleInputEvent({.Type = "wheel", .Key = "", .X = 7}, cfg);
  // All three modifiers combine to 1 + 2 + 4 = 7 in the callback's flags. This event also writes
  // its KEY line to the test's real stdout, which is not captured here.
  HandleInputEvent({.Type = "keydown", .Key = "q", .Ctrl = true, .Shift = true, .Alt = true}, cfg);
  EXPECT_EQ(calls, (std::vector<std::string>{"move 1,2", "down 3,4", "up 5,6", "key 7 q"}));
}

}  // namespace
