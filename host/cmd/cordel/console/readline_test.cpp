/*
 * Drives the line editor and its routine with typed bytes and compares the drawing, the results,
 * the history file and the log lines. Drive feeds one editor and replays its output on a Screen,
 * so a wrong drawing shows at the key that caused it; CheckEdits runs tables of such cases.
 * TypeInto runs the real loop in a thread, fed through its raw queue. The fixture sets HOME to a
 * new directory, which NewReadlineEditor reads when called. Log output, command queue and echo
 * suppressor are shared by the process, so each use must not disturb the next.
 */
#include "console/readline.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include "core/log.h"
#include "console/echo_suppressor.h"
#include "console/ucommands.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

class CaptureWriter : public core::Writer {
 public:
  core::Error Write(const uint8_t* p, size_t n) override {
    out_.append(reinterpret_cast<const char*>(p), n);
    return {};
  }
  // Empties the store, so each call gives only what was drawn since the one before. That is how
  // Drive gets the output of a single key.
  std::string Take() { return std::exchange(out_, ""); }

 private:
  std::string out_;
};

// One terminal line as the user sees it: printable bytes overwrite, backspace
// moves left, CR LF starts a new line, the clear-screen sequence empties it.
// Any other byte is a drawing fault.
struct Screen {
  std::string line;
  size_t col = 0;

  void Feed(const std::string& out) {
    static const std::string clear = "\x1b[2J\x1b[H";
    for (size_t i = 0; i < out.size(); ++i) {
      char c = out[i];
      if (c == '\b') {
        // Backspace stops at the left edge, as it does on a terminal.
        if (col > 0) --col;
      } else if (c == '\r') {
        col = 0;
      } else if (c == '\n') {
        line.clear();
        col = 0;
      } else if (c == '\x1b' && out.compare(i, clear.size(), clear) == 0) {
        line.clear();
        col = 0;
        // One less than the length, because the loop adds the last step: the sequence has seven
        // bytes and i moves on by six here.
        i += clear.size() - 1;
      } else if (c >= 0x20 && c <= 0x7E) {
        // col cannot pass line.size(), as it grows only by writing a character. At the end the
        // character is added, elsewhere it overwrites.
        if (col == line.size()) line.push_back(c);
        else line[col] = c;
        ++col;
      } else {
        ADD_FAILURE() << "unexpected byte on the screen: " << testing::PrintToString(out);
      }
    }
  }
  // The first n columns; what lies beyond them must have been blanked.
  std::string Shown(size_t n) const {
    // Leftover text beyond column n gives the whole line back, so the comparison fails and shows
    // it: for n = 2, "abX" stays "abX" while "ab  " gives "ab".
    if (line.size() > n && line.find_first_not_of(' ', n) != std::string::npos) return line;
    return line.substr(0, n);
  }
};

// A key for the editor: bytes for HandleByte, or one sequence for HandleEscape.
struct Key {
  bool esc;
  std::string s;
};
Key K(std::string s) { return {false, std::move(s)}; }
// The string leaves out the ESC byte, as HandleEscape wants it: E("[A") is the up arrow.
Key E(std::string s) { return {true, std::move(s)}; }

std::string Describe(const std::vector<Key>& keys) {
  std::string d;
  for (const auto& k : keys) d += (k.esc ? "ESC " : "") + testing::PrintToString(k.s) + " ";
  return d;
}

// Feeds the keys; after every key that sends nothing, the screen must show
// exactly the line with the cursor in place. Returns what the last key wrote.
std::string Drive(ReadlineEditor& ed, CaptureWriter& out, Screen& screen, const std::vector<Key>& keys,
                  std::vector<ReadlineResult>* results = nullptr) {
  // Replaced after each byte or sequence, so K("ab") leaves only the "b" that the second key
  // wrote.
  std::string last;
  auto after = [&](const ReadlineResult& r) {
    last = out.Take();
    screen.Feed(last);
    // Keys that only edit are left out, so the size of results tells how many keys gave something
    // to act on.
    if (results && r.Action != RlActionNone) results->push_back(r);
    if (r.Action == RlActionNone) {
      EXPECT_EQ(screen.Shown(ed.Buffer().size()), ed.Buffer()) << Describe(keys);
      EXPECT_EQ(screen.col, ed.Pos()) << Describe(keys);
    }
  };
  for (const auto& k : keys) {
    if (k.esc) {
      after(ed.HandleEscape(k.s));
    } else {
      for (char c : k.s) after(ed.HandleByte(static_cast<uint8_t>(c)));
    }
  }
  return last;
}

// A missing file reads as an empty string and not as a failure, so a test that must tell the two
// apart has to look for the file itself.
std::string ReadFile(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Truncates a file that is already there, which stays the same file with the same mode. A test
// that needs another inode renames a new file into place.
void WriteFile(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

std::string Lines(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// Every test runs with HOME in a fresh temporary directory.
class ReadlineTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    // Stays nullopt when HOME was not set, so TearDown can tell an unset HOME from an empty one.
    if (old) oldHome_ = old;
    std::string tmpl = (fs::temp_directory_path() / "readline_test.XXXXXX").string();
    // mkdtemp fills in the X's in place, so tmpl holds the directory's name only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  // Also called in the middle of a test, followed by SetUp, to give the next row of a table a home
  // of its own.
  void TearDown() override {
    if (oldHome_) setenv("HOME", oldHome_->c_str(), 1);
    else unsetenv("HOME");
    fs::remove_all(home_);
  }

  fs::path HistoryPath() const { return home_ / ".cordel_history"; }

  // HOME and the history file are read during this call, so a test has to prepare both before it.
  std::unique_ptr<ReadlineEditor> Editor(bool passCtrlC = false) { return NewReadlineEditor(out_, passCtrlC); }

  std::unique_ptr<ReadlineEditor> EditorWithHistory(const std::vector<std::string>& history) {
    // Each row starts from its own history; without the removal, lines left by an earlier row
    // would be loaded.
    fs::remove(HistoryPath());
    if (!history.empty()) WriteFile(HistoryPath(), Lines(history));
    return Editor();
  }

  fs::path home_;
  std::optional<std::string> oldHome_;
  std::shared_ptr<CaptureWriter> out_ = std::make_shared<CaptureWriter>();
};

struct EditCase {
  std::vector<std::string> history;
  std::vector<Key> keys;
  std::string line;
  size_t pos;
  // In the tables {} leaves the value unchecked, while "" demands that the last key drew nothing.
  // kill follows the same rule.
  std::optional<std::string> lastOut;  // what the last key wrote
  std::optional<std::string> kill;
};

void CheckEdits(const std::vector<EditCase>& cases,
                const std::function<std::unique_ptr<ReadlineEditor>(const std::vector<std::string>&)>& make,
                CaptureWriter& out) {
  for (const auto& c : cases) {
    // A new editor and a new screen for each row, so neither text nor kill buffer passes from one
    // row to the next. Drive has emptied out by the end of each row.
    auto ed = make(c.history);
    Screen screen;
    std::string last = Drive(*ed, out, screen, c.keys);
    EXPECT_EQ(ed->Buffer(), c.line) << Describe(c.keys);
    EXPECT_EQ(ed->Pos(), c.pos) << Describe(c.keys);
    if (c.lastOut) {
      EXPECT_EQ(last, *c.lastOut) << Describe(c.keys);
    }
    if (c.kill) {
      EXPECT_EQ(ed->KillBuffer(), *c.kill) << Describe(c.keys);
    }
  }
}

// Control keys stand in the strings as hex escapes. In the second row ^B puts the cursor before
// the c, so inserting b goes back one column, writes "abc" and returns one. A literal is split
// after an escape where the next letter would be read as another hex digit, and the last row needs
// the s suffix because it holds a zero byte.
TEST_F(ReadlineTest, KeyTable) {
  const std::vector<EditCase> cases = {
      // Printable keys insert; at the end only the new character is written.
      {{}, {K("ab")}, "ab", 2, "b", {}},
      {{}, {K("ac\x02"), K("b")}, "abc", 2, "\babc\b", {}},
      // ^A, ^E, ^B, ^F; at a limit nothing is drawn.
      {{}, {K("abc\x01")}, "abc", 0, "\b\b\babc\b\b\b", {}},
      {{}, {K("\x01")}, "", 0, "", {}},
      {{}, {K("abc\x01\x05")}, "abc", 3, "abc", {}},
      {{}, {K("abc\x05")}, "abc", 3, "", {}},
      {{}, {K("abc\x02")}, "abc", 2, "\b\b\babc\b", {}},
      {{}, {K("a\x01\x02")}, "a", 0, "", {}},
      {{}, {K("abc\x01\x06")}, "abc", 1, "abc\b\b", {}},
      {{}, {K("ab\x06")}, "ab", 2, "", {}},
      // ^D deletes under the cursor, nothing at the end of a line.
      {{}, {K("abc\x01\x04")}, "bc", 0, "bc \b\b\b", {}},
      {{}, {K("abc\x04")}, "abc", 3, "", {}},
      // Backspace and DEL delete left of the cursor, nothing at the start.
      {{}, {K("abc\x08")}, "ab", 2, "\b\b\bab \b", {}},
      {{}, {K("abc\x02\x7f")}, "ac", 1, {}, {}},
      {{}, {K("ab\x01\x08")}, "ab", 0, "", {}},
      // Tab is a blank.
      {{}, {K("a\tb")}, "a b", 3, {}, {}},
      // ^K kills to the end; ^Y yanks it back; ^K at the end keeps the kill buffer.
      {{}, {K("abcd\x02\x02\x0b")}, "ab", 2, {}, "cd"},
      {{}, {K("abcd\x01\x0b\x19")}, "abcd", 4, {}, "abcd"},
      {{}, {K("ab\x01\x0bxy\x0b")}, "xy", 2, "", "ab"},
      // ^L clears the screen and draws the line again.
      {{}, {K("abc\x02\x0c")}, "abc", 2, "\x1b[2J\x1b[Habc\b", {}},
      // ^T swaps; at the end the last two characters.
      {{}, {K("ab\x14")}, "ba", 2, {}, {}},
      {{}, {K("ab\x02\x14")}, "ba", 2, {}, {}},
      {{}, {K("abcd\x02\x02\x14")}, "acbd", 3, {}, {}},
      {{}, {K("ab\x01\x14")}, "ab", 0, "", {}},
      {{}, {K("a\x14")}, "a", 1, "", {}},
      // ^U and ^X kill to the start; at the start they keep the kill buffer.
      {{}, {K("abc def\x02\x02\x02\x15")}, "def", 0, {}, "abc "},
      {{}, {K("abc\x02\x18")}, "c", 0, {}, "ab"},
      {{}, {K("xy\x01\x0b" "ab\x01\x15")}, "ab", 0, "", "xy"},
      // ^W kills back over blanks, then over the word.
      {{}, {K("foo bar\x17")}, "foo ", 4, {}, "bar"},
      {{}, {K("foo bar  \x17")}, "foo ", 4, {}, "bar  "},
      {{}, {K("foo.bar baz\x02\x02\x17")}, "foo.bar az", 8, {}, "b"},
      {{}, {K("foo\x01\x17")}, "foo", 0, "", ""},
      // ^Y with an empty kill buffer; ^Y in the middle.
      {{}, {K("ab\x19")}, "ab", 2, "", ""},
      {{}, {K("ab\x01\x0bxy\x01\x19")}, "abxy", 2, {}, "ab"},
      // ^P and ^N walk the history; the user's own line comes back at the end.
      {{"one", "two"}, {K("dr\x10")}, "two", 3, {}, {}},
      {{"one", "two"}, {K("dr\x10\x10\x10")}, "one", 3, "", {}},
      {{"one", "two"}, {K("dr\x10\x10\x0e\x0e")}, "dr", 2, {}, {}},
      {{"one"}, {K("x\x0e")}, "x", 1, "", {}},
      {{}, {K("x\x10")}, "x", 1, "", {}},
      // A shorter history line erases the rest of the longer one.
      {{"a"}, {K("longer\x10")}, "a", 1, "\b\b\b\b\b\ba     \b\b\b\b\b", {}},
      // Other bytes are ignored, ^] among them without pass_ctrl_c.
      {{}, {K("a\x1d\x00\x07\x1b\x1f\x80\xff"s)}, "a", 1, "", {}},
  };
  CheckEdits(cases, [this](const auto& h) { return EditorWithHistory(h); }, *out_);
}

TEST_F(ReadlineTest, EscapeTable) {
  // A word move passes the separators first and then the word. So from the start of "foo.bar" the
  // first step ends at 3 and the second at 7, and killing forward from 3 takes ".bar" with its
  // dot.
  std::vector<EditCase> cases = {
      {{}, {K("foo.bar"), E("b")}, "foo.bar", 4, {}, {}},
      {{}, {K("foo.bar"), E("B"), E("b")}, "foo.bar", 0, {}, {}},
      {{}, {K("foo.bar\x01"), E("f")}, "foo.bar", 3, {}, {}},
      {{}, {K("foo.bar\x01"), E("F"), E("f")}, "foo.bar", 7, {}, {}},
      {{}, {K("foo.bar"), E("f")}, "foo.bar", 7, "", {}},
      {{}, {K("foo.bar\x01"), E("d")}, ".bar", 0, {}, "foo"},
      {{}, {K("foo.bar\x01"), E("f"), E("D")}, "foo", 3, {}, ".bar"},
      {{}, {K("foo"), E("d")}, "foo", 3, "", ""},
      {{"one", "two"}, {K("dr"), E("[A")}, "two", 3, {}, {}},
      {{"one", "two"}, {K("dr"), E("OA"), E("[A"), E("OB")}, "two", 3, {}, {}},
      {{"one", "two"}, {K("dr"), E("[A"), E("[B")}, "dr", 2, {}, {}},
      {{}, {K("abc\x01"), E("[C"), E("OC")}, "abc", 2, {}, {}},
      {{}, {K("abc"), E("[C")}, "abc", 3, "", {}},
      {{}, {K("abc"), E("[D"), E("OD")}, "abc", 1, {}, {}},
      {{}, {K("abc"), E("[3~")}, "abc", 3, "", {}},
      {{}, {K("abc\x01"), E("[3~")}, "bc", 0, {}, {}},
      {{}, {K("foo bar\x01"), E("[1;5C")}, "foo bar", 3, {}, {}},
      {{}, {K("foo bar\x01"), E("[1;3C")}, "foo bar", 3, {}, {}},
      {{}, {K("foo bar"), E("[1;5D")}, "foo bar", 4, {}, {}},
      {{}, {K("foo bar"), E("[1;3D")}, "foo bar", 4, {}, {}},
  };
  // Each case starts at the far end of the line, so that a sequence without effect would be
  // noticed: Home from 3, End from 0.
  for (const char* home : {"[H", "OH", "[1~", "[7~"}) cases.push_back({{}, {K("abc"), E(home)}, "abc", 0, {}, {}});
  for (const char* end : {"[F", "OF", "[4~", "[8~"}) cases.push_back({{}, {K("abc\x01"), E(end)}, "abc", 3, {}, {}});
  // Sequences the editor does not know must change and draw nothing. The history entry "old" would
  // appear if one of them, such as "[1;5A", were taken for the up arrow.
  for (const char* other : {"[Z", "x", "[2~", "[1;2C", "[1;5A", "\x1b", "O"}) {
    cases.push_back({{"old"}, {K("abc\x02"), E(other)}, "abc", 2, "", {}});
  }
  CheckEdits(cases, [this](const auto& h) { return EditorWithHistory(h); }, *out_);
}

TEST_F(ReadlineTest, TypingAbcHomeXDrawsThroughBackspacesOnly) {
  auto ed = Editor();
  Screen screen;
  Drive(*ed, *out_, screen, {K("abc")});
  out_->Take();
  // Fed directly, because Drive would take the output away after each key and the two drawings are
  // to be compared as one.
  for (char c : "\x01x"s) ed->HandleByte(static_cast<uint8_t>(c));
  // ^A goes back three columns, writes "abc" and goes back again. The x then starts at column 0,
  // so "xabc" needs no backspaces before it and three after it.
  EXPECT_EQ(out_->Take(), "\b\b\babc\b\b\bxabc\b\b\b");
  EXPECT_EQ(ed->Buffer(), "xabc");
  EXPECT_EQ(ed->Pos(), 1u);
}

TEST_F(ReadlineTest, EnterAndControlKeysGiveResults) {
  struct Case {
    std::string typed;  // the last byte gives the result
    ReadlineAction action;
    std::string line;
    uint8_t raw;
    std::string lastOut;
  };
  // Two rows end the line with the cursor at column 0. The text is written once more to bring the
  // cursor to its end, and only then come the line feed or "^C", hence "abc\r\n" and "ab^C\r\n".
  const Case cases[] = {
      {"abc\r", RlActionLine, "abc", 0, "\r\n"},
      {"abc\x01\n", RlActionLine, "abc", 0, "abc\r\n"},
      {"\r", RlActionLine, "", 0, "\r\n"},
      {" x\r", RlActionLine, " x", 0, "\r\n"},
      {"~~x\r", RlActionLine, "~x", 0, "\r\n"},
      {"x~y\r", RlActionLine, "x~y", 0, "\r\n"},
      {"~load prog.bas\r", RlActionUCmd, "load prog.bas", 0, "\r\n"},
      {"~\r", RlActionUCmd, "", 0, "\r\n"},
      {"^C\r", RlActionRaw, "", 0x03, "\r\n"},
      {"^c\r", RlActionRaw, "", 0x03, "\r\n"},
      {"^C \r", RlActionLine, "^C ", 0, "\r\n"},
      {"ab\x01\x03", RlActionRaw, "", 0x03, "ab^C\r\n"},
      {"\x03", RlActionRaw, "", 0x03, "^C\r\n"},
      {"\x04", RlActionRaw, "", 0x04, ""},
  };
  for (const auto& c : cases) {
    auto ed = Editor();
    std::vector<ReadlineResult> results;
    Screen screen;
    std::string last = Drive(*ed, *out_, screen, {K(c.typed)}, &results);
    // Just one result: the keys before the last one must give none.
    ASSERT_EQ(results.size(), 1u) << testing::PrintToString(c.typed);
    EXPECT_EQ(results[0].Action, c.action) << testing::PrintToString(c.typed);
    EXPECT_EQ(results[0].Line, c.line) << testing::PrintToString(c.typed);
    EXPECT_EQ(results[0].RawByte, c.raw) << testing::PrintToString(c.typed);
    EXPECT_EQ(last, c.lastOut) << testing::PrintToString(c.typed);
    EXPECT_EQ(ed->Buffer(), "") << testing::PrintToString(c.typed);
    EXPECT_EQ(ed->Pos(), 0u) << testing::PrintToString(c.typed);
    // The next line starts afresh: its first key writes only itself.
    EXPECT_EQ(Drive(*ed, *out_, screen, {K("z")}), "z") << testing::PrintToString(c.typed);
  }
}

TEST_F(ReadlineTest, QuitKeyOnlyWithPassCtrlC) {
  for (bool pass : {false, true}) {
    auto ed = Editor(pass);
    Screen screen;
    Drive(*ed, *out_, screen, {K("ab")});
    // The editor only reports the quit. Line and screen stay as they are in both cases, and ending
    // the program is left to the routine.
    ReadlineResult r = ed->HandleByte(0x1D);
    EXPECT_EQ(r.Action, pass ? RlActionQuit : RlActionNone) << pass;
    EXPECT_EQ(ed->Buffer(), "ab") << pass;
    EXPECT_EQ(out_->Take(), "") << pass;
  }
}

TEST_F(ReadlineTest, HistoryRecordsNewNonBlankLinesOnceInMemoryAndFile) {
  auto ed = Editor();
  ASSERT_EQ(ed->HistoryFile, HistoryPath().string());
  Screen screen;
  // The second "a" repeats the newest entry, " c" starts with a blank, and the lone Enter is an
  // empty line. ^P then recalls the last "a", which repeats as well, so a, b, a remain.
  Drive(*ed, *out_, screen, {K("a\ra\rb\r c\r\ra\r\x10\r")});
  EXPECT_EQ(ed->History, (std::vector<std::string>{"a", "b", "a"}));
  EXPECT_EQ(ReadFile(HistoryPath()), "a\nb\na\n");
  struct stat st;
  ASSERT_EQ(stat(HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ReadlineTest, HistoryCarriesOverToTheNextEditor) {
  {
    auto first = Editor();
    Screen screen;
    // Each Enter appends to the file at once, so the second editor finds both lines without any
    // saving step at the end.
    Drive(*first, *out_, screen, {K("hello\rworld\r")});
  }
  auto second = Editor();
  EXPECT_EQ(second->History, (std::vector<std::string>{"hello", "world"}));
  Screen screen;
  // Two steps back pass "world" and reach "hello", which shows that the oldest line comes first
  // after loading.
  Drive(*second, *out_, screen, {E("[A"), E("[A")});
  EXPECT_EQ(second->Buffer(), "hello");
}

TEST_F(ReadlineTest, LoadingSkipsBlankLeadingBlankAndRepeatedLinesAndAppendsOnly) {
  WriteFile(HistoryPath(), "x\ny");
  EXPECT_EQ(Editor()->History, (std::vector<std::string>{"x", "y"}));  // a last line without its line feed
  const std::string before = "one\n\n two\none\none\nthree\r\nthree\n";
  WriteFile(HistoryPath(), before);
  auto ed = Editor();
  // "one" stands there three times but is kept once, because the skipped lines between do not
  // separate repeats. "three" loses its carriage return before the comparison, so the copy after
  // it is dropped too.
  EXPECT_EQ(ed->History, (std::vector<std::string>{"one", "three"}));
  Screen screen;
  // "three" equals the newest loaded line and is not appended; only "four" reaches the file.
  Drive(*ed, *out_, screen, {K("three\rfour\r")});
  EXPECT_EQ(ReadFile(HistoryPath()), before + "four\n");  // never rewritten
}

TEST_F(ReadlineTest, OnlyTheLast500LinesAreOffered) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) lines.push_back("line" + std::to_string(i));
  WriteFile(HistoryPath(), Lines(lines));
  auto ed = Editor();
  ASSERT_EQ(ed->History.size(), 500u);
  // Of the entries line0 to line599 the first hundred are dropped.
  EXPECT_EQ(ed->History.front(), "line100");
  EXPECT_EQ(ed->History.back(), "line599");
  Screen screen;
  // One step more than there are entries; the last one finds the oldest line already shown and
  // changes nothing.
  Drive(*ed, *out_, screen, {K(std::string(501, '\x10'))});
  EXPECT_EQ(ed->Buffer(), "line100");
  // ^C drops the recalled line, so "new" is typed on an empty one. It pushes line100 out of
  // memory, while the file keeps all 601 lines.
  Drive(*ed, *out_, screen, {K("\x03new\r")});
  ASSERT_EQ(ed->History.size(), 500u);
  EXPECT_EQ(ed->History.front(), "line101");
  EXPECT_EQ(ed->History.back(), "new");
  EXPECT_EQ(ReadFile(HistoryPath()), Lines(lines) + "new\n");
}

TEST_F(ReadlineTest, ALineOver64KiBEndsTheLoading) {
  // Exactly 65536 bytes, which the loader still takes. The line of 65537 ends the loading, so the
  // "c" after it is not reached.
  const std::string longest(64 * 1024, 'x');
  WriteFile(HistoryPath(), "a\n" + longest + "\nb\n" + std::string(64 * 1024 + 1, 'y') + "\nc\n");
  auto ed = Editor();
  EXPECT_EQ(ed->History, (std::vector<std::string>{"a", longest, "b"}));
}

TEST_F(ReadlineTest, WithoutAHomeDirectoryHistoryStaysInMemory) {
  for (bool unset : {true, false}) {
    if (unset) unsetenv("HOME");
    else setenv("HOME", "", 1);
    auto ed = Editor();
    EXPECT_EQ(ed->HistoryFile, "");
    Screen screen;
    Drive(*ed, *out_, screen, {K("x\r")});
    EXPECT_EQ(ed->History, std::vector<std::string>{"x"});
  }
  // Without a usable HOME no file may be made, not even in the directory HOME named before.
  EXPECT_TRUE(fs::is_empty(home_));
}

// The log lines written while it lives.
struct LogCapture {
  std::vector<std::string> lines;
  LogCapture() {
    // The callback holds this, so the object must stay where it is while installed. For the same
    // reason tests build it inside an optional rather than moving it in.
    core::SetLogOutput([this](std::string_view s) {
      lines.emplace_back(s);
      return s.size();
    });
  }
  ~LogCapture() {
    // Sends later log lines to standard error again. Tests copy lines before this runs, since they
    // go away with the object.
    core::SetLogOutput([](std::string_view s) { return fwrite(s.data(), 1, s.size(), stderr); });
  }
};

TEST_F(ReadlineTest, TheHistoryFileIsUsedOnlyWhereNoOtherUserCanChangeIt) {
  constexpr uid_t kOther = 65534;  // nobody, whose primary group is 65534 too
  // Changing a file's owner takes root, so those rows are skipped for any other user.
  const bool root = geteuid() == 0;
  auto own = [](const fs::path& p, const std::string& text, mode_t mode) {
    WriteFile(p, text);
    // The umask may take bits away when the file is made, but not from chmod, so modes such as
    // 0606 and 0620 come out exactly.
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<fs::path(const fs::path& base)> make;  // HOME
    std::string why;                                     // "" when used; @ stands for the base
  };
  const std::vector<Case> cases = {
      {"missing: made 0600", false, [](const fs::path& b) { return b; }, ""},
      {"the user's own", false, [&](const fs::path& b) { own(b / ".cordel_history", "earlier\n", 0600); return b; },
       ""},
      {"a link to the user's own file", false,
       [&](const fs::path& b) {
         own(b / "dotfile", "earlier\n", 0600);
         fs::create_symlink(b / "dotfile", b / ".cordel_history");
         return b;
       },
       "@/.cordel_history is a link"},
      {"another user's file", true,
       [&](const fs::path& b) {
         own(b / ".cordel_history", "earlier\n", 0600);
         EXPECT_EQ(chown((b / ".cordel_history").c_str(), kOther, kOther), 0);
         return b;
       },
       "@/.cordel_history is owned by another user"},
      {"writable by others", false,
       [&](const fs::path& b) { own(b / ".cordel_history", "earlier\n", 0606); return b; },
       "@/.cordel_history is writable by others"},
      {"writable by a group another user has", true,
       [&](const fs::path& b) {
         own(b / ".cordel_history", "earlier\n", 0620);
         EXPECT_EQ(chown((b / ".cordel_history").c_str(), geteuid(), kOther), 0);
         return b;
       },
       "@/.cordel_history is writable by its group"},
      {"a FIFO, which must not block", false,
       [](const fs::path& b) {
         EXPECT_EQ(mkfifo((b / ".cordel_history").c_str(), 0600), 0);
         return b;
       },
       "open @/.cordel_history: not a regular file"},
      {"a directory", false,
       [](const fs::path& b) {
         fs::create_directory(b / ".cordel_history");
         return b;
       },
       "open @/.cordel_history: not a regular file"},
      {"a home not made yet under a sticky directory", false,
       [](const fs::path& b) {
         fs::create_directory(b / "tmp");
         EXPECT_EQ(chmod((b / "tmp").c_str(), 01777), 0);
         return b / "tmp" / "home";
       },
       "@/tmp/home: " + core::ErrnoText(ENOENT)},
      {"a sticky directory as the home", false,
       [](const fs::path& b) {
         fs::create_directory(b / "tmp");
         EXPECT_EQ(chmod((b / "tmp").c_str(), 01777), 0);
         return b / "tmp";
       },
       "@/tmp is writable by others"},
      {"another user's home", true,
       [&](const fs::path& b) {
         fs::create_directory(b / "theirs");
         EXPECT_EQ(chown((b / "theirs").c_str(), kOther, kOther), 0);
         return b / "theirs";
       },
       "@/theirs is owned by another user"},
      {"another user's link to the user's own home", true,
       [&](const fs::path& b) {
         own(b / ".cordel_history", "earlier\n", 0600);
         fs::create_symlink(b, b / "theirs");
         // lchown changes the owner of the link itself; chown would follow it and give away the
         // home instead.
         EXPECT_EQ(lchown((b / "theirs").c_str(), kOther, kOther), 0);
         return b / "theirs";
       },
       "@/theirs is a link owned by another user"},
  };
  auto replaceBase = [this](std::string s) {
    // Runs until no @ is left, so the path of the temporary directory must not contain one.
    for (size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, home_.string());
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    // Gives each row a new base directory, because owners, modes and files set up by one row would
    // otherwise reach the next.
    TearDown();
    SetUp();
    const fs::path home = c.make(home_);
    setenv("HOME", home.c_str(), 1);
    // Asked before the editor runs, since the first line typed makes a missing file.
    // symlink_status looks at a link itself and not at its target.
    const bool had = fs::exists(fs::symlink_status(home / ".cordel_history"));
    std::unique_ptr<ReadlineEditor> ed;
    std::vector<std::string> logged;
    {
      LogCapture log;
      ed = Editor();
      Screen screen;
      // The line is recorded and ^P recalls it, so the buffer must show "x" whether or not a file
      // is in use.
      Drive(*ed, *out_, screen, {K("x\r\x10")});
      logged = log.lines;
    }
    EXPECT_EQ(ed->Buffer(), "x");
    const std::string file = (home / ".cordel_history").string();
    if (c.why.empty()) {
      EXPECT_TRUE(logged.empty()) << testing::PrintToString(logged);
      EXPECT_EQ(ed->HistoryFile, file);
      const std::vector<std::string> want = had ? std::vector<std::string>{"earlier", "x"} : std::vector<std::string>{"x"};
      EXPECT_EQ(ed->History, want);
      EXPECT_EQ(ReadFile(file), had ? "earlier\nx\n" : "x\n");
      struct stat st;
      ASSERT_EQ(lstat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      continue;
    }
    EXPECT_EQ(ed->HistoryFile, "");
    EXPECT_EQ(ed->History, std::vector<std::string>{"x"});  // nothing read
    // One line only: HistoryFile is empty after the refusal, so recording "x" tries no append that
    // could log again.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "ReadlineEditor: history file " + file + " not used (" + replaceBase(c.why) +
                             "); the history is kept for this run only\n");
    // Nothing written to what stands there, nor through a link.
    for (const char* f : {"/.cordel_history", "/dotfile"}) {
      // Both places lie in the base directory: the history name itself, and the file that the link
      // in one row points to.
      const fs::path p = home_.string() + f;
      if (fs::is_regular_file(fs::symlink_status(p))) {
        EXPECT_EQ(ReadFile(p), "earlier\n") << p;
      }
    }
    // A home that does not exist must not be made by the editor either.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home_ / "tmp" / "home")));
  }
}

TEST_F(ReadlineTest, EachLineOpensTheFileAnewBeneathTheHome) {
  // The optional lets the capture end before the last checks; the lines are copied out just before
  // that.
  std::optional<LogCapture> log(std::in_place);
  auto ed = Editor();
  Screen screen;
  EXPECT_TRUE(fs::is_empty(home_));  // nothing typed, nothing made
  Drive(*ed, *out_, screen, {K("a\r")});
  EXPECT_EQ(ReadFile(HistoryPath()), "a\n");
  // Removed while running: made again, 0600, with the next line.
  fs::remove(HistoryPath());
  // Nothing was open between the lines, so the append finds the name missing and makes a new file,
  // which holds "b" alone.
  Drive(*ed, *out_, screen, {K("b\r")});
  EXPECT_EQ(ReadFile(HistoryPath()), "b\n");
  struct stat st;
  ASSERT_EQ(stat(HistoryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // What stands at the name later, even the user's own link, is not written through; said once.
  fs::rename(HistoryPath(), home_ / "moved");
  WriteFile(home_ / "other", "other\n");
  fs::create_symlink(home_ / "other", HistoryPath());
  // Both appends fail on the link, but the second finds historyFailSaid set and logs nothing. "c"
  // and "d" therefore stay in memory and never reach a file.
  Drive(*ed, *out_, screen, {K("c\rd\r")});
  EXPECT_EQ(ReadFile(home_ / "moved"), "b\n");
  EXPECT_EQ(ReadFile(home_ / "other"), "other\n");
  fs::remove(HistoryPath());
  // With the link gone the append works again, without a new editor.
  Drive(*ed, *out_, screen, {K("e\r")});
  EXPECT_EQ(ReadFile(HistoryPath()), "e\n");
  const std::vector<std::string> logged = log->lines;
  log.reset();
  EXPECT_EQ(logged, std::vector<std::string>{"ReadlineEditor: cannot write history file " + HistoryPath().string() +
                                             ": " + HistoryPath().string() + " is a link\n"});
  EXPECT_EQ(ed->History, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST_F(ReadlineTest, ALineAfterALastLineWithoutALineFeedStartsALineOfItsOwn) {
  struct Case {
    const char* name;
    std::optional<std::string> atStart;  // nullopt: missing
    std::function<void(const fs::path&)> meanwhile;
    std::string want;
  };
  auto replaceWith = [](std::string text) {
    return [text](const fs::path& p) {
      // A new file renamed over the old name has another inode, so the end remembered from loading
      // no longer fits and the last byte is read from the file.
      WriteFile(p.string() + ".new", text);
      fs::rename(p.string() + ".new", p);
    };
  };
  const Case cases[] = {
      {"loaded without one", "alpha\nbeta", nullptr, "alpha\nbeta\ngamma\ndelta\n"},
      {"loaded with one", "alpha\n", nullptr, "alpha\ngamma\ndelta\n"},
      {"empty", "", nullptr, "gamma\ndelta\n"},
      {"missing, then made without one", std::nullopt, replaceWith("x"), "x\ngamma\ndelta\n"},
      {"replaced by one without one", "alpha\nbeta", replaceWith("x\n"), "x\ngamma\ndelta\n"},
      {"grown without one since", "alpha\n", [](const fs::path& p) { std::ofstream(p, std::ios::app) << "beta"; },
       "alpha\nbeta\ngamma\ndelta\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(HistoryPath());
    if (c.atStart) WriteFile(HistoryPath(), *c.atStart);
    auto ed = Editor();
    // Runs after loading and before the first line, when historyEnd describes the file as it was
    // or, for a missing one, is not known.
    if (c.meanwhile) c.meanwhile(HistoryPath());
    Screen screen;
    Drive(*ed, *out_, screen, {K("gamma\rdelta\r")});
    // "gamma" tests the end found at loading or read again, "delta" the end remembered after an
    // append. A line feed too many would show as an empty line.
    EXPECT_EQ(ReadFile(HistoryPath()), c.want);
  }
}

TEST_F(ReadlineTest, AFileLongerThanTheLimitIsReadFromItsTail) {
  // With MaxHistory 2 the limit is 2 * 65537 + 1 = 131075 bytes. Lines b and c with their line
  // feeds take 131074, so the tail also holds the line feed before b. Adding "d\n" moves its start
  // one byte into b, which is then cut off.
  const std::string b(64 * 1024, 'b'), c(64 * 1024, 'c');
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      // Two lines of the longest length fit: the tail starts at the line feed before b, which is kept whole.
      {"a tail starting just after a line feed", "junk\n" + b + "\n" + c + "\n", {b, c}},
      {"a tail starting inside a line", "junk\n" + b + "\n" + c + "\nd\n", {c, "d"}},
      {"a tail inside one too long line", std::string(200 * 1024, 'j') + "\nd\n", {"d"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteFile(HistoryPath(), k.text);
    // Built directly, because MaxHistory has to be set before the load and NewReadlineEditor would
    // load with 500.
    ReadlineEditor ed;
    ed.MaxHistory = 2;
    ASSERT_TRUE(ed.openHistoryFile(home_.string()).ok());
    EXPECT_EQ(ed.History, k.want);
  }
  // A GiB of nothing (one line far too long, which would end the loading) before the last lines: only the
  // tail 500 lines of 64 KiB can fill is read.
  WriteFile(HistoryPath(), "");
  fs::resize_file(HistoryPath(), uint64_t{1} << 30);
  // The first line feed ends the line of zero bytes. Cutting the tail up to it leaves just these
  // two lines.
  std::ofstream(HistoryPath(), std::ios::app) << "\none\ntwo\n";
  EXPECT_EQ(Editor()->History, (std::vector<std::string>{"one", "two"}));
}

TEST_F(ReadlineTest, ALineTheLoaderWouldStopAtIsNotRecorded) {
  // 65536 characters, the shortest length recordHistory refuses. The lines before and after it
  // must still be recorded.
  const std::string tooLong(64 * 1024, 'z');
  auto ed = Editor();
  Screen screen;
  Drive(*ed, *out_, screen, {K("a\r"), K(tooLong + "\r"), K("b\r")});
  EXPECT_EQ(ed->History, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ReadFile(HistoryPath()), "a\nb\n");
  // A new editor reads the file back, which shows that "b" is not hidden behind the long line.
  EXPECT_EQ(Editor()->History, (std::vector<std::string>{"a", "b"}));
}

TEST_F(ReadlineTest, AFailedHistoryWriteIsLoggedOnce) {
  std::optional<LogCapture> log(std::in_place);
  auto ed = Editor();
  // A file size limit makes the append fail as a full disk would.
  WriteFile(HistoryPath(), "old\n");
  struct rlimit saved;
  getrlimit(RLIMIT_FSIZE, &saved);
  struct rlimit small = saved;
  // The file already holds four bytes, so under this limit not one more can be added.
  small.rlim_cur = 4;
  // Going past the limit raises SIGXFSZ, which would end the process; with the signal ignored, the
  // write fails with an error instead.
  signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  Screen screen;
  Drive(*ed, *out_, screen, {K("x\ry\r")});
  // The limit holds for the whole process, so it is put back before anything else writes to a
  // file.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, SIG_DFL);
  const std::vector<std::string> logged = log->lines;
  log.reset();
  // Two lines fail and one message is logged; both lines are still in memory.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cannot write history file " + HistoryPath().string()), std::string::npos) << logged[0];
  EXPECT_EQ(ed->History, (std::vector<std::string>{"x", "y"}));
}

// The routine, fed through its raw queue.
struct Step {
  std::string bytes;
  // A pause longer than the escape wait lets a started sequence run out before the next bytes
  // come.
  std::chrono::milliseconds pauseAfter{0};
};

struct Typed {
  std::vector<uint8_t> keys;
  std::vector<std::string> commands;
};

Typed TypeInto(ReadlineEditor& ed, const std::vector<Step>& steps, std::chrono::milliseconds escapeWait = 100ms) {
  // The bytes of the first step must fit into the 64 places, because nothing reads the queue until
  // they are all in it.
  KeyChan raw(64), inkey(1024);
  std::thread routine;
  for (const auto& s : steps) {
    for (char c : s.bytes) raw.Send(static_cast<uint8_t>(c));
    // The first bytes are queued before the routine runs: a busy machine cannot split their sequence.
    if (!routine.joinable()) routine = std::thread([&] { RunReadlineKeys(raw, inkey, ed, escapeWait); });
    std::this_thread::sleep_for(s.pauseAfter);
  }
  // Closing lets the routine work off what is queued and return. The join must come before the
  // queues are read, or late keys and commands would be missed.
  raw.Close();
  routine.join();
  Typed t;
  while (auto k = inkey.TryRecv()) t.keys.push_back(*k);
  while (auto c = uCmdChan->TryRecv()) t.commands.push_back(*c);
  return t;
}

std::vector<uint8_t> KeysOf(const std::string& s) { return {s.begin(), s.end()}; }

TEST_F(ReadlineTest, RoutineSendsLinesCommandsAndKeys) {
  struct Case {
    std::vector<Step> steps;
    std::string keys;
    std::vector<std::string> commands;
    std::optional<std::string> echo;  // what the guest's echo is expected to be
  };
  // ^D at the end of a text deletes nothing, so "a", ^D, "b" sends "ab". In the last two rows "["
  // and twelve digits reach thirteen bytes and are dropped, which leaves the A to be typed; with
  // one digit less the A is the thirteenth byte and completes an unknown sequence.
  const Case cases[] = {
      {{{"abc\x01x\r"}}, "xabc\r", {}, "xabc\r\n"},
      {{{"\r"}}, "\r", {}, "\r\n"},
      {{{"~load prog.bas\r"}}, "", {"load prog.bas"}, {}},
      {{{"~~x\r"}}, "~x\r", {}, "~x\r\n"},
      {{{"^C\r"}}, "\x03", {}, "^C\r\n"},
      {{{"ab\x03"}}, "\x03", {}, "^C\r\n"},
      {{{"\x04"}}, "\x04", {}, ""},
      {{{"a\x04" "b\r"}}, "ab\r", {}, {}},
      {{{"a\x1d\r"}}, "a\r", {}, {}},
      // Escapes: a lone ESC is dropped after the wait, and so is a slow sequence.
      {{{"\x1b", 400ms}, {"a\r"}}, "a\r", {}, {}},
      {{{"\x1b[", 400ms}, {"A\r"}}, "A\r", {}, {}},
      {{{"ab\x1b[D\x1b[Dx\r"}}, "xab\r", {}, {}},
      {{{"foo bar\x1b\x7f\r"}}, "foo \r", {}, {}},
      {{{"foo bar\x1b\b\r"}}, "foo \r", {}, {}},
      {{{"\x1b\x1b" "a\r"}}, "a\r", {}, {}},
      {{{"ab\x1bxc\r"}}, "abc\r", {}, {}},
      {{{"foo.bar\x01\x1b" "d\r"}}, ".bar\r", {}, {}},
      // Thirteen bytes without a final letter or tilde are dropped.
      {{{"\x1b[123456789012A\r"}}, "A\r", {}, {}},
      {{{"\x1b[12345678901A\r"}}, "\r", {}, {}},
  };
  for (const auto& c : cases) {
    auto ed = Editor();
    // Stands for an echo still awaited from before. The routine must replace or clear it, which
    // the check for 'z' below proves.
    if (c.echo) lineEchoSuppressor.Expect("zz", 2s);
    Typed t = TypeInto(*ed, c.steps);
    const std::string what = testing::PrintToString(c.steps[0].bytes);
    EXPECT_EQ(t.keys, KeysOf(c.keys)) << what;
    EXPECT_EQ(t.commands, c.commands) << what;
    if (c.echo) {
      // The bytes are offered in the order the guest would echo them, and each must be dropped.
      for (char e : *c.echo) EXPECT_TRUE(lineEchoSuppressor.ShouldDrop(static_cast<uint8_t>(e))) << what;
      EXPECT_FALSE(lineEchoSuppressor.ShouldDrop('z')) << what;
    }
  }
}

TEST_F(ReadlineTest, RoutineArrowRecallsHistoryWithinTheEscapeWait) {
  struct Case {
    std::vector<Step> steps;
    std::chrono::milliseconds wait;
    std::string keys;
  };
  const Case cases[] = {
      {{{"\x1b[A\r"}}, 100ms, "old\r"},
      {{{"\x1bOA\r"}}, 100ms, "old\r"},
      // "[" starts the wait again: each pause is within the wait, both together are not.
      {{{"\x1b", 500ms}, {"[", 500ms}, {"A\r"}}, 800ms, "old\r"},
  };
  for (const auto& c : cases) {
    // With a single entry, one arrow recalls "old". A sequence that is not recognised would leave
    // the line without it.
    WriteFile(HistoryPath(), "old\n");
    auto ed = Editor();
    EXPECT_EQ(TypeInto(*ed, c.steps, c.wait).keys, KeysOf(c.keys)) << testing::PrintToString(c.steps[0].bytes);
  }
}

class StderrWriter : public core::Writer {
 public:
  core::Error Write(const uint8_t* p, size_t n) override {
    (void)!::write(2, p, n);
    return {};
  }
};

// Types a, then ^] with pass_ctrl_c; the routine must end the program.
void TypeQuit() {
  // Built directly and without the fixture, so neither HOME nor a history file is involved.
  ReadlineEditor ed;
  ed.Out = std::make_shared<StderrWriter>();
  ed.PassCtrlC = true;
  KeyChan raw(4);
  KeyChan inkey(4);
  raw.Send('a');
  raw.Send(0x1D);
  raw.Close();
  RunReadlineKeys(raw, inkey, ed);
  // Reached only if the routine returns instead of quitting, which the closed queue makes
  // possible; status 7 then fails the test.
  std::_Exit(7);
}

TEST(ReadlineQuitDeathTest, CtrlBracketWithPassCtrlCEndsWithStatus0) {
  // This style starts the test program anew for the child instead of only forking, which suits a
  // process where earlier tests have run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(TypeQuit(), testing::ExitedWithCode(0), "\\[cordel: quit with \\^\\]\\]");
}

}  // namespace
