#include "console/keyboard_raw.h"

#include <gtest/gtest.h>

#include <thread>

#include "console/ucommands.h"

namespace {

using namespace std::chrono_literals;

struct Step {
  std::string bytes;
  std::chrono::milliseconds pauseAfter{0};
};

struct Result {
  std::vector<uint8_t> keys;
  std::string echoed;
  std::vector<std::string> commands;
};

Result Type(const std::vector<Step>& steps) {
  KeyChan raw(64), inkey(1024);
  testing::internal::CaptureStdout();
  std::thread routine;
  for (const auto& s : steps) {
    for (char c : s.bytes) raw.Send(static_cast<uint8_t>(c));
    // The first bytes are queued before the routine runs: a busy machine cannot split their sequence.
    if (!routine.joinable()) routine = std::thread([&] { RunRawKeys(raw, inkey); });
    std::this_thread::sleep_for(s.pauseAfter);
  }
  std::this_thread::sleep_for(150ms);  // let a pending escape time out
  raw.Close();
  routine.join();
  Result r;
  r.echoed = testing::internal::GetCapturedStdout();
  while (auto k = inkey.TryRecv()) r.keys.push_back(*k);
  while (auto c = uCmdChan->TryRecv()) r.commands.push_back(*c);
  return r;
}

TEST(RawKeyboard, EscapeSequencesAndConversions) {
  struct Case {
    std::vector<Step> steps;
    std::vector<uint8_t> want;
  };
  const Case cases[] = {
      {{{"\x1b[A"}}, {0x80}},
      {{{"\x1bOB\x1b[D\x1bOC"}}, {0x81, 0x82, 0x83}},
      {{{"\x1b[5~\x1b[6~"}}, {0x84, 0x85}},
      {{{"\x1b[1;2A\x1b[1;2B\x1b[1;2D\x1b[1;2C"}}, {0x84, 0x85, 0x82, 0x83}},
      {{{"\x1b", 400ms}, {"[A"}}, {0x1b, '[', 'A'}},  // too slow: a lone ESC, then plain keys
      {{{"\x1bx"}}, {0x1b, 'x'}},
      {{{"\x1b\x1b"}}, {0x1b, 0x1b}},
      {{{"\x1b[2~"}}, {}},
      {{{"\x1b[1;5A"}}, {}},
      {{{"\x1b[12345678"}, {"Z"}}, {'Z'}},  // nine bytes without a final: dropped
      {{{"a\n\x7f"}}, {'a', '\r', 0x08}},
      {{{"x\x1d"}}, {'x', 0x1d}},  // without pass_ctrl_c ^] is a key
  };
  for (const auto& c : cases) {
    Result r = Type(c.steps);
    EXPECT_EQ(r.keys, c.want) << testing::PrintToString(c.steps[0].bytes);
  }
}

TEST(RawKeyboard, LocalEscapesAtTheStartOfALine) {
  struct Case {
    std::string typed;
    std::vector<uint8_t> keys;
    std::string echoed;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"~ls\r", {}, "~ls\r\n", {"ls"}},
      {"~~", {'~'}, "~\b \b", {}},
      {"~a\x18", {}, "~a^X\r\n", {}},
      {"~a\x03", {}, "~a^C\r\n", {}},
      {"~\x7f\r", {}, "~\r\n", {""}},  // the ~ cannot be erased
      {"~ab\x7f\r", {}, "~ab\b \b\r\n", {"a"}},
      {"^C\r", {0x03}, "^C\r\n", {}},
      {"^x", {'^', 'x'}, "^\b \b", {}},
      {"^c\x7f\x7f~q\n", {}, "^c\b \b\b \b~q\r\n", {"q"}},
      {"a^", {'a', '^'}, "", {}},  // not at the start of a line
      {"a\r~x\r", {'a', '\r'}, "~x\r\n", {"x"}},
      {"\x1b[A~x\r", {0x80}, "~x\r\n", {"x"}},  // an escape sequence keeps the start of line
  };
  for (const auto& c : cases) {
    Result r = Type({{c.typed}});
    EXPECT_EQ(r.keys, c.keys) << testing::PrintToString(c.typed);
    EXPECT_EQ(r.echoed, c.echoed) << testing::PrintToString(c.typed);
    EXPECT_EQ(r.commands, c.commands) << testing::PrintToString(c.typed);
  }
}

}  // namespace
