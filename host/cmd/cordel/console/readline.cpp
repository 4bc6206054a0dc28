/*
 * Turns raw terminal bytes into edited lines and hands the finished ones on, as keys for the guest
 * or as console commands. RunReadlineKeys splits the byte queue into plain keys and escape
 * sequences, the editor applies each to its buffer and draws the change, and
 * CarryOutReadlineResult acts on what the editor returns. The editor itself sends nothing to the
 * guest. The history goes through openHistoryFile first, because the load and each later append
 * open the file beneath the home directory it keeps.
 */
#include "console/readline.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

#include "link/active_wire.h"
#include "core/exit.h"
#include "core/owned_path.h"
#include "console/echo_suppressor.h"
#include "base/logging.h"
#include "core/regular_file.h"
#include "base/options.h"
#include "base/panic.h"
#include "console/quit_key.h"
#include "base/terminal.h"
#include "console/ucommands.h"
#include "link/wire_stream.h"

using namespace std::chrono_literals;

namespace {

// Counts the bytes after ESC. A final letter or tilde as the thirteenth still completes the
// sequence; any other thirteenth byte drops it.
constexpr size_t kEscapeMax = 13;
// Slept after each character, so a line of 80 characters holds the routine for at least 240 ms.
constexpr auto kKeyPace = 3ms;
constexpr auto kEchoTTL = 2s;
// The loader takes a line of exactly this length, while recordHistory already refuses it: 65535
// bytes is the longest line recorded.
constexpr size_t kMaxHistoryLine = 64 * 1024;
constexpr char kHistoryName[] = ".cordel_history";

// home must not be empty, since back() needs a character. "/root" and "/root/" both give
// "/root/.cordel_history".
std::string HistoryPathIn(const std::string& home) {
  return home + (home.back() == '/' ? "" : "/") + kHistoryName;
}

// The word rule of the cursor moves and of killWordForward. killWordBackward splits at blanks
// instead: from the end of "foo.bar" a move back stops at 4, while ^W takes all seven characters.
bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The one place the history's status is held to the core's rule.
core::Error HeldToTheRule(int fd, const std::string& file, struct stat& st) {
  // The status comes from the open descriptor and not from the name, so st describes the very file
  // that is read or written.
  if (fstat(fd, &st) != 0) return core::Errorf("stat %s: %s", file, core::ErrnoText(errno));
  if (std::string why = core::OwnedStatProblem(fd, st); !why.empty()) return core::Errorf("%s %s", file, why);
  return {};
}

bool IsFinal(uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '~'; }

class FdWriter : public core::Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  core::Error Write(const uint8_t* p, size_t n) override {
    core::WriteAll(fd_, p, n);
    return {};
  }

 private:
  int fd_;
};

}  // namespace

void ReadlineEditor::write(const std::string& s) {
  if (s.empty() || !Out) return;
  (void)Out->Write(reinterpret_cast<const uint8_t*>(s.data()), s.size());  // drawing errors are ignored
}

// Works from what was drawn last: renderedPos backspaces lead to the start of the line, buf is
// written over the old text, and more backspaces set the cursor. With "longer" on the screen and
// "a" in buf it writes six backspaces, "a", five blanks and five backspaces.
void ReadlineEditor::redraw() {
  // pos may equal buf.size(), the place after the last character; beyond that, buf.size() - pos
  // below would wrap round.
  AssertLT(pos, buf.size() + 1);
  std::string out(renderedPos, '\b');
  out += buf;
  if (renderedLen > buf.size()) {
    size_t extra = renderedLen - buf.size();
    out.append(extra, ' ');
    out.append(extra, '\b');
  }
  out.append(buf.size() - pos, '\b');
  renderedLen = buf.size();
  renderedPos = pos;
  write(out);
}

void ReadlineEditor::resetLine() {
  buf.clear();
  pos = 0;
  // Tells redraw that the cursor stands at the start of an unused line, so a caller that has drawn
  // text writes its line feed first. The kill buffer is kept for the next line.
  renderedLen = renderedPos = 0;
  histIdx = History.size();
  draft.clear();
}

void ReadlineEditor::setCursor(size_t p) {
  if (p == pos) return;
  pos = p;
  redraw();
}

void ReadlineEditor::insert(const std::string& s) {
  if (s.empty()) return;
  const bool atEnd = pos == buf.size();
  buf.insert(pos, s);
  pos += s.size();
  // Appending one character needs no redraw, as the cursor is already at the end. Both rendered
  // values must follow it, or the next redraw would go back too few columns.
  if (atEnd && s.size() == 1) {
    renderedLen = renderedPos = pos;
    write(s);
    return;
  }
  redraw();
}

void ReadlineEditor::erase(size_t from, size_t to) {
  buf.erase(from, to - from);
  pos = from;
  redraw();
}

void ReadlineEditor::kill(size_t from, size_t to) {
  // An empty range leaves killBuf alone, so ^K at the end of a line keeps what was killed before.
  if (from >= to) return;
  killBuf = buf.substr(from, to - from);
  erase(from, to);
}

void ReadlineEditor::deleteUnderCursor() {
  if (pos < buf.size()) erase(pos, pos + 1);
}

void ReadlineEditor::showLine(const std::string& line) {
  buf = line;
  pos = buf.size();
  redraw();
}

void ReadlineEditor::historyPrev() {
  if (History.empty() || histIdx == 0) return;
  // Leaving the user's own line saves it for historyNext. Changes made to a recalled line are not
  // saved and are gone after the next step.
  if (histIdx >= History.size()) {
    histIdx = History.size();
    draft = buf;
  }
  --histIdx;
  showLine(History[histIdx]);
}

void ReadlineEditor::historyNext() {
  if (histIdx >= History.size()) return;
  ++histIdx;
  showLine(histIdx == History.size() ? draft : History[histIdx]);
}

size_t ReadlineEditor::wordBackwardPos() const {
  size_t p = pos;
  while (p > 0 && !IsWordChar(buf[p - 1])) --p;
  while (p > 0 && IsWordChar(buf[p - 1])) --p;
  return p;
}

size_t ReadlineEditor::wordForwardPos() const {
  size_t p = pos;
  while (p < buf.size() && !IsWordChar(buf[p])) ++p;
  while (p < buf.size() && IsWordChar(buf[p])) ++p;
  return p;
}

void ReadlineEditor::wordBackward() { setCursor(wordBackwardPos()); }
void ReadlineEditor::wordForward() { setCursor(wordForwardPos()); }

// Blanks next to the cursor go together with the word: "foo bar  " becomes "foo " and the kill
// buffer holds "bar  ".
void ReadlineEditor::killWordBackward() {
  size_t p = pos;
  while (p > 0 && buf[p - 1] == ' ') --p;
  while (p > 0 && buf[p - 1] != ' ') --p;
  kill(p, pos);
}

void ReadlineEditor::killWordForward() {
  size_t end = wordForwardPos();
  if (end == pos) return;
  killBuf = buf.substr(pos, end - pos);
  buf.erase(pos, end - pos);
  redraw();
}

void ReadlineEditor::historyNotWritten(const std::string& why) {
  if (historyFailSaid) return;
  historyFailSaid = true;
  Logf("ReadlineEditor: cannot write history file %s: %v", HistoryFile, why);
}

bool ReadlineEditor::historyNeedsLineFeed(const struct stat& st) const {
  if (st.st_size == 0) return false;
  const HistoryEnd& e = historyEnd;
  // The same device, inode and size mean that nothing was added since, so the remembered answer
  // holds. After loading the ten bytes "alpha\nbeta" it is true, and "gamma" is written as
  // "\ngamma\n".
  if (e.known && e.dev == st.st_dev && e.ino == st.st_ino && e.size == st.st_size) return !e.lineFeed;
  // Made or changed since: its last byte, read from that very file.
  struct stat rst;
  // A second descriptor is needed because the one for appending is open for writing only. When the
  // last byte cannot be read, the answer is no.
  auto opened = openHistory(O_RDONLY, 0, rst);
  if (!opened.ok() || opened->get() < 0 || rst.st_dev != st.st_dev || rst.st_ino != st.st_ino) return false;
  char last = '\n';
  return pread(opened->get(), &last, 1, st.st_size - 1) == 1 && last != '\n';
}

// Opened at each line, so a file removed meanwhile is made again, and nothing
// is made before the first line.
void ReadlineEditor::appendHistoryFile(const std::string& line) {
  struct stat st;
  auto opened = openHistory(O_WRONLY | O_APPEND | O_CREAT, 0600, st);
  if (!opened.ok()) return historyNotWritten(opened.error().Message());
  core::Fd fd = std::move(opened.value());
  // One write per line, so that concurrent consoles do not interleave lines.
  const std::string rec = (historyNeedsLineFeed(st) ? "\n" : "") + line + "\n";
  size_t done = 0;
  while (done < rec.size()) {
    // A short write goes on where it stopped and an interrupted one is repeated. Zero bytes
    // written counts as an I/O error, so the loop cannot spin.
    ssize_t n = ::write(fd.get(), rec.data() + done, rec.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return historyNotWritten(core::ErrnoText(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  // Worked out, not measured: if another console appended in between, the sizes differ at the next
  // line and the last byte is read from the file.
  historyEnd = {true, st.st_dev, st.st_ino, st.st_size + static_cast<off_t>(rec.size()), true};
  historyFailSaid = false;
}

void ReadlineEditor::recordHistory(const std::string& line) {
  // A line the loader would stop at must not hide every later line for good.
  const bool skip = line.empty() || line[0] == ' ' || line.size() >= kMaxHistoryLine ||
                    (!History.empty() && History.back() == line);
  if (!skip) {
    History.push_back(line);
    // Drops the oldest entries from memory only; the file is just appended to and keeps them.
    if (History.size() > MaxHistory) History.erase(History.begin(), History.end() - MaxHistory);
    if (!HistoryFile.empty()) appendHistoryFile(line);
  }
  histIdx = History.size();
  draft.clear();
}

// Without O_CREAT, callers must test get() < 0 as well as ok(), since a missing file is no error.
// On success st describes the open file.
core::Result<core::Fd> ReadlineEditor::openHistory(int flags, mode_t mode, struct stat& st) const {
  // Beneath the home just checked, never through a link; without O_CREAT a
  // missing file gives no descriptor.
  if (fstatat(homeFd.get(), kHistoryName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT && (flags & O_CREAT) == 0) return core::Fd();
  } else if (S_ISLNK(st.st_mode)) {
    return core::Errorf("%s is a link", HistoryFile);
  }
  // The look above gives a link its own message; O_NOFOLLOW is what refuses one put there between
  // the look and this open.
  auto opened = core::OpenRegularFile(homeFd.get(), kHistoryName, flags | O_NOFOLLOW | O_NOCTTY, HistoryFile, mode);
  if (!opened.ok()) return opened.error();
  core::Fd fd(opened.value());
  if (core::Error err = HeldToTheRule(fd.get(), HistoryFile, st)) return err;
  return fd;
}

core::Error ReadlineEditor::openHistoryFile(const std::string& home) {
  auto dir = core::OpenOwnedPath(home);
  if (!dir.ok()) return dir.error();
  // Both must be set before the load, which returns at once on an empty HistoryFile and opens the
  // file beneath homeFd.
  homeFd = core::Fd(dir.value());
  HistoryFile = HistoryPathIn(home);
  if (core::Error err = loadHistoryFile()) {
    // One that cannot be read may still take the lines typed (a write-only
    // file): only a file no line could go to is left for the run.
    struct stat st;
    if (auto w = openHistory(O_WRONLY | O_APPEND, 0, st); w.ok() && w->get() >= 0) {
      Logf("ReadlineEditor: history file %s not loaded (%v)", HistoryFile, err);
      return {};
    }
    homeFd.reset();
    HistoryFile.clear();
    return err;
  }
  return {};
}

core::Error ReadlineEditor::loadHistoryFile() {
  // Reset before the first return, so a failed load leaves an empty history and an unknown end,
  // not parts of an earlier load.
  History.clear();
  histIdx = 0;
  historyEnd = {};
  if (HistoryFile.empty()) return {};
  struct stat st;
  auto opened = openHistory(O_RDONLY, 0, st);
  if (!opened.ok()) return opened.error();
  const core::Fd fd = std::move(opened.value());
  if (fd.get() < 0) return {};  // missing: made at the first line
  // Room for MaxHistory lines of the longest length kept, and one byte more:
  // a tail that starts just after a line feed keeps its first line.
  const uint64_t limit = uint64_t{MaxHistory} * (kMaxHistoryLine + 1) + 1;
  auto tail = core::ReadRegularFileTail(fd.get(), limit, HistoryFile);
  if (!tail.ok()) return tail.error();
  // With no bytes from a place past the start the last byte is unknown, so the end is left
  // unrecorded. An empty file counts as ending with a line feed.
  if (!tail->bytes.empty() || tail->from == 0) {
    historyEnd = {true, st.st_dev, st.st_ino, static_cast<off_t>(tail->from + tail->bytes.size()),
                  tail->bytes.empty() || tail->bytes.back() == '\n'};
  }
  std::string_view text(reinterpret_cast<const char*>(tail->bytes.data()), tail->bytes.size());
  if (tail->from > 0) {
    size_t nl = text.find('\n');  // what comes before it is the end of a line cut off
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  std::vector<std::string_view> kept;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > kMaxHistoryLine) break;  // loading ends here
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == ' ') continue;
    // Compared with the last line kept, not the last one read, so "one", an empty line and "one"
    // give a single entry.
    if (!kept.empty() && kept.back() == line) continue;
    kept.push_back(line);
    // Trim in batches: a file of short lines must not grow the list past twice the limit.
    if (kept.size() >= 2 * MaxHistory + 1) kept.erase(kept.begin(), kept.end() - MaxHistory);
  }
  if (kept.size() > MaxHistory) kept.erase(kept.begin(), kept.end() - MaxHistory);
  History.assign(kept.begin(), kept.end());
  histIdx = History.size();
  return {};
}

ReadlineResult ReadlineEditor::enter() {
  if (pos != buf.size()) {
    pos = buf.size();
    redraw();
  }
  // Copied before resetLine empties buf. The history gets the line as typed, so "~ls" and "~~x"
  // keep their tildes there.
  std::string line = buf;
  write("\r\n");
  recordHistory(line);
  resetLine();
  if (line == "^C" || line == "^c") return {RlActionRaw, "", 0x03};
  if (line.empty() || line[0] != '~') return {RlActionLine, line, 0};
  // A doubled tilde sends text that starts with one: "~~x" goes out as "~x", while "~x" is the
  // command "x". This test must come before the general case.
  if (line.rfind("~~", 0) == 0) return {RlActionLine, line.substr(1), 0};
  return {RlActionUCmd, line.substr(1), 0};
}

ReadlineResult ReadlineEditor::HandleByte(uint8_t b) {
  if (PassCtrlC && b == kQuitKey) return {RlActionQuit, "", 0};
  switch (b) {
    case 0x01:
      setCursor(0);
      break;
    case 0x02:
      if (pos > 0) setCursor(pos - 1);
      break;
    case 0x03:
      // With the cursor at the end, "^C" appears after the text and not over it. The line is
      // dropped without entering the history.
      pos = buf.size();
      redraw();
      write("^C\r\n");
      resetLine();
      return {RlActionRaw, "", 0x03};
    case 0x04:
      if (buf.empty()) {
        resetLine();
        return {RlActionRaw, "", 0x04};
      }
      deleteUnderCursor();
      break;
    case 0x05:
      setCursor(buf.size());
      break;
    case 0x06:
      if (pos < buf.size()) setCursor(pos + 1);
      break;
    case 0x08:
    case 0x7F:
      if (pos > 0) erase(pos - 1, pos);
      break;
    case 0x09:
      // A tab would move the terminal by a varying number of columns, while redraw counts one
      // column for each byte.
      insert(" ");
      break;
    case 0x0A:
    case 0x0D:
      return enter();
    case 0x0B:
      kill(pos, buf.size());
      break;
    case 0x0C:
      write("\x1b[2J\x1b[H");
      // Nothing is drawn any more, so without this redraw would start with backspaces for a line
      // that is gone.
      renderedLen = renderedPos = 0;
      redraw();
      break;
    case 0x0E:
      historyNext();
      break;
    case 0x10:
      historyPrev();
      break;
    case 0x14:
      if (buf.size() >= 2 && pos > 0) {
        // At the end the last two characters are swapped, elsewhere the one under the cursor with
        // the one before it: "abcd" at 2 becomes "acbd" at 3.
        size_t right = pos == buf.size() ? pos - 1 : pos;
        std::swap(buf[right - 1], buf[right]);
        if (pos < buf.size()) ++pos;
        redraw();
      }
      break;
    case 0x15:
    case 0x18:
      kill(0, pos);
      break;
    case 0x17:
      killWordBackward();
      break;
    case 0x19:
      insert(killBuf);
      break;
    default:
      if (b >= 0x20 && b <= 0x7E) insert(std::string(1, static_cast<char>(b)));
  }
  return {};
}

// The arrows, Home and End are taken in their "[" and "O" forms, since terminals send either one
// depending on their mode. An unknown sequence changes and draws nothing.
ReadlineResult ReadlineEditor::HandleEscape(const std::string& seq) {
  if (seq == "b" || seq == "B" || seq == "[1;5D" || seq == "[1;3D") {
    wordBackward();
  } else if (seq == "f" || seq == "F" || seq == "[1;5C" || seq == "[1;3C") {
    wordForward();
  } else if (seq == "d" || seq == "D") {
    killWordForward();
  } else if (seq == "[A" || seq == "OA") {
    historyPrev();
  } else if (seq == "[B" || seq == "OB") {
    historyNext();
  } else if (seq == "[C" || seq == "OC") {
    if (pos < buf.size()) setCursor(pos + 1);
  } else if (seq == "[D" || seq == "OD") {
    if (pos > 0) setCursor(pos - 1);
  } else if (seq == "[H" || seq == "OH" || seq == "[1~" || seq == "[7~") {
    setCursor(0);
  } else if (seq == "[F" || seq == "OF" || seq == "[4~" || seq == "[8~") {
    setCursor(buf.size());
  } else if (seq == "[3~") {
    deleteUnderCursor();
  }
  return {};
}

std::unique_ptr<ReadlineEditor> NewReadlineEditor(std::shared_ptr<core::Writer> out, bool passCtrlC) {
  auto ed = std::make_unique<ReadlineEditor>();
  ed->Out = std::move(out);
  ed->PassCtrlC = passCtrlC;
  ed->MaxHistory = 500;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') {
    // Under a home another user could change (sudo keeps HOME), or one not made
    // yet, their link would have the history read from and written into a
    // file of their choice.
    if (core::Error err = ed->openHistoryFile(home)) {
      Logf("ReadlineEditor: history file %s not used (%v); the history is kept for this run only",
           HistoryPathIn(home), err);
    }
  }
  return ed;
}

namespace {

// Types a line (its echo expected), queues a console command, sends one key,
// or quits the program.
void CarryOutReadlineResult(const ReadlineResult& r, ReadlineEditor& ed, KeyChan& inkey) {
  switch (r.Action) {
    case RlActionLine:
      // Expected before the first key, so the guest's echo cannot come first.
      lineEchoSuppressor.Expect(r.Line + "\r\n", kEchoTTL);
      for (char c : r.Line) {
        inkey.Send(static_cast<uint8_t>(c));
        std::this_thread::sleep_for(kKeyPace);
      }
      inkey.Send('\r');
      break;
    case RlActionUCmd:
      uCmdChan->Send(r.Line);
      break;
    case RlActionRaw:
      // The editor's raw bytes are 0x03 and 0x04, so the other branch is for ^D.
      if (r.RawByte == 0x03) lineEchoSuppressor.Expect("^C\r\n", kEchoTTL);
      else lineEchoSuppressor.Clear();
      inkey.Send(r.RawByte);
      break;
    case RlActionQuit:
      QuitWithKey([&ed](std::string_view bye) {
        if (ed.Out) (void)ed.Out->Write(reinterpret_cast<const uint8_t*>(bye.data()), bye.size());
      });
    case RlActionNone:
      break;
  }
}

}  // namespace

void RunReadlineKeys(KeyChan& raw, KeyChan& inkey, ReadlineEditor& ed, std::chrono::milliseconds escapeWait) {
  bool escActive = false;
  std::string esc;
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    if (escActive) {
      auto left = deadline - std::chrono::steady_clock::now();
      // Once the time is up nothing is taken from the queue, so a late byte is read below as a
      // plain key.
      std::optional<uint8_t> b = left.count() > 0 ? raw.RecvFor(left) : std::nullopt;
      if (!b) {
        escActive = false;  // a lone or unfinished escape never reaches the guest
        continue;
      }
      esc.push_back(static_cast<char>(*b));
      if (esc.size() == 1) {
        if (*b == '[' || *b == 'O') {
          // Later bytes do not extend the deadline, so a sequence holds the loop for about two
          // waits at most.
          deadline = std::chrono::steady_clock::now() + escapeWait;
        } else if (*b == 0x08 || *b == 0x7F) {
          ed.killWordBackward();
          escActive = false;
        } else {
          // The byte is used up even when it means nothing: ESC x types no x, and a second ESC
          // does not start a new sequence.
          CarryOutReadlineResult(ed.HandleEscape(esc), ed, inkey);
          escActive = false;
        }
      } else if (IsFinal(*b)) {
        CarryOutReadlineResult(ed.HandleEscape(esc), ed, inkey);
        escActive = false;
      } else if (esc.size() >= kEscapeMax) {
        escActive = false;
      }
      continue;
    }
    std::optional<uint8_t> b = raw.Recv();
    if (!b) return;
    if (*b == 0x1B) {
      escActive = true;
      esc.clear();
      deadline = std::chrono::steady_clock::now() + escapeWait;
      continue;
    }
    CarryOutReadlineResult(ed.HandleByte(*b), ed, inkey);
  }
}

void ReadlineInkeyRoutine(KeyChanPtr inkey) {
  try {
    auto ed = NewReadlineEditor(std::make_shared<FdWriter>(1), PASS_CTRL_C);
    auto raw = StartStdinReader(32);
    RunReadlineKeys(*raw, *inkey, *ed);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } catch (const PanicError& e) {
    Logf("ReadlineInkeyRoutine: recovers panic: %v", e.what());
  }
}
