// The readline keyboard routine: lines edited locally, with history.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/fd.h"
#include "core/pipe.h"
#include "console/key_codes.h"

enum ReadlineAction : int {
  RlActionNone = 0,  // nothing to send
  RlActionLine = 1,  // type Line to the guest
  RlActionUCmd = 2,  // run Line as a console command
  RlActionRaw = 3,   // send RawByte as one key
  RlActionQuit = 4,  // quit
};

struct ReadlineResult {
  ReadlineAction Action = RlActionNone;
  std::string Line;
  uint8_t RawByte = 0;
};

// One line being edited, drawn with plain backspaces, plus the history and
// the kill buffer. Owned by one task.
class ReadlineEditor {
 public:
  std::shared_ptr<core::Writer> Out;  // where the editor draws
  bool PassCtrlC = false;             // ^] quits
  std::vector<std::string> History;   // oldest first
  size_t MaxHistory = 500;
  std::string HistoryFile;  // empty: history kept for the run only

  // One ordinary key.
  ReadlineResult HandleByte(uint8_t b);
  // One escape sequence: the bytes after ESC. Always RlActionNone.
  ReadlineResult HandleEscape(const std::string& seq);

  // Removes the blank-separated word before the cursor into the kill buffer.
  void killWordBackward();
  // Checks home and keeps its descriptor for the run, with ~/.cordel_history
  // beneath it as HistoryFile, and loads it; on an error HistoryFile stays
  // empty.
  core::Error openHistoryFile(const std::string& home);
  // Reads the history file's tail into History (replacing it) and shows the
  // user's own line. A missing file is an empty history.
  core::Error loadHistoryFile();

  const std::string& Buffer() const { return buf; }
  size_t Pos() const { return pos; }
  const std::string& KillBuffer() const { return killBuf; }

 private:
  void redraw();
  void write(const std::string& s);
  void resetLine();
  void setCursor(size_t p);
  void insert(const std::string& s);
  void erase(size_t from, size_t to);
  void kill(size_t from, size_t to);
  void deleteUnderCursor();
  void historyPrev();
  void historyNext();
  void showLine(const std::string& line);
  size_t wordBackwardPos() const;
  size_t wordForwardPos() const;
  void wordBackward();
  void wordForward();
  void killWordForward();
  void recordHistory(const std::string& line);
  void appendHistoryFile(const std::string& line);
  core::Result<core::Fd> openHistory(int flags, mode_t mode, struct stat& st) const;
  bool historyNeedsLineFeed(const struct stat& st) const;
  void historyNotWritten(const std::string& why);
  ReadlineResult enter();

  std::string buf;  // bytes 0x20 to 0x7E
  size_t pos = 0;
  size_t renderedLen = 0, renderedPos = 0;
  size_t histIdx = 0;  // History.size(): the user's own line is shown
  std::string draft;
  std::string killBuf;
  core::Fd homeFd;  // the checked home, open while HistoryFile is set
  // Where the file ended when last loaded or appended to, and whether with a
  // line feed: a line appended after a last line without one is not glued to it.
  struct HistoryEnd {
    bool known = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    bool lineFeed = true;
  } historyEnd;
  bool historyFailSaid = false;  // until a line is written again
};

// Draws on out. With HOME set, HistoryFile is ~/.cordel_history and the
// history is loaded from it when no other user can change the home directory
// or the file; otherwise one log line says why it is not used.
std::unique_ptr<ReadlineEditor> NewReadlineEditor(std::shared_ptr<core::Writer> out, bool passCtrlC);

// The routine's work on a queue of raw bytes from the terminal; returns when
// raw is closed and drained (ReadlineInkeyRoutine then waits for ever). An
// escape sequence must arrive within escapeWait of its ESC (of its "[" or "O").
void RunReadlineKeys(KeyChan& raw, KeyChan& inkey, ReadlineEditor& ed,
                     std::chrono::milliseconds escapeWait = std::chrono::milliseconds(100));

// Runs until the program ends.
void ReadlineInkeyRoutine(KeyChanPtr inkey);
