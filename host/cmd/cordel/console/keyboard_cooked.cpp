/*
 * Reads standard input through a buffer, gathers bytes into lines and acts on each finished line:
 * an interrupt, a ~ command for uCmdChan, or text typed to the board key by key. When input is a
 * character device, the expected echo is registered before the keys are sent. After the end of
 * input the routine either ends the program, when COOKED_DRAIN is positive, or sleeps for good.
 */
#include "console/keyboard_cooked.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "link/active_wire.h"
#include "core/exit.h"
#include "console/echo_suppressor.h"
#include "console/key_codes.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"
#include "console/quit_key.h"
#include "base/terminal.h"
#include "console/ucommands.h"

using namespace std::chrono_literals;

bool isStdinTTY() {
  struct stat st;
  if (fstat(0, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

namespace {

// Standard input, one byte at a time through a 4096-byte buffer.
class StdinBytes {
 public:
  // 1: a byte; 0: end of input; -1: a read error (logged).
  int Next(uint8_t& b) {
    if (pos_ == len_) {
      ssize_t n;
      do {
        // Also asked again after EINTR, since the foreground may have changed by then.
        while (tty_ && !WaitToReadTerminal()) {
        }
        n = read(0, buf_, sizeof buf_);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        Logf("CookedInkeyRoutine: stdin read error: %v", core::ErrnoText(errno));
        return -1;
      }
      if (n == 0) return 0;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    b = buf_[pos_++];
    return 1;
  }
  // Valid only straight after a Next that returned 1: that byte is still in the buffer, even when
  // the call refilled it.
  void Unread() { --pos_; }

 private:
  uint8_t buf_[4096];
  size_t pos_ = 0, len_ = 0;
  const bool tty_ = isatty(0) == 1;
};

void Interrupt(KeyChan& inkey, bool tty) {
  if (tty) lineEchoSuppressor.Expect("^C\r\n", 2s);
  else lineEchoSuppressor.Clear();
  // The expectation is set before this, as the guest's echo may come at once.
  inkey.Send(0x03);
  std::this_thread::sleep_for(200ms);
}

void TypeText(KeyChan& inkey, const std::string& text, bool tty) {
  if (tty) lineEchoSuppressor.Expect(text + "\r\n", 2s);
  for (char c : text) {
    inkey.Send(static_cast<uint8_t>(c));
    std::this_thread::sleep_for(5ms);
  }
  inkey.Send('\r');
  std::this_thread::sleep_for(200ms);
}

void HandleLine(KeyChan& inkey, const std::string& line, bool tty) {
  if (line == "^C" || line == "^c") {
    Interrupt(inkey, tty);
  } else if (line.rfind("~~", 0) == 0) {
    TypeText(inkey, line.substr(1), tty);
  } else if (line.rfind("~", 0) == 0) {
    uCmdChan->Send(line.substr(1));
    std::this_thread::sleep_for(50ms);
  } else {
    TypeText(inkey, line, tty);
  }
}

void CookedLoop(KeyChan& inkey) {
  std::this_thread::sleep_for(300ms);
  const bool tty = isStdinTTY();
  StdinBytes in;
  std::string line;
  for (;;) {
    uint8_t b;
    int r = in.Next(b);
    if (r <= 0) {
      // A last line without a line end is still handled, after a read error too.
      if (!line.empty()) HandleLine(inkey, line, tty);
      break;
    }
    if (PASS_CTRL_C && b == kQuitKey) QuitWithKey();
    if (b == 0x03) {
      line.clear();
      if (tty) core::WriteAll(1, "\r\n");
      Interrupt(inkey, tty);
      continue;
    }
    if (b == '\n' || b == '\r') {
      // CR LF counts as one line end. After a CR the next byte is read before the line is handled;
      // if it is not a line feed it goes back to start the next line.
      if (b == '\r') {
        uint8_t next;
        int r2 = in.Next(next);
        if (r2 == 1 && next != '\n') in.Unread();
      }
      HandleLine(inkey, line, tty);
      line.clear();
      continue;
    }
    line.push_back(static_cast<char>(b));
  }
  if (COOKED_DRAIN.count() > 0) {
    // Leaves the guest time to answer the last line before the wire is closed.
    std::this_thread::sleep_for(COOKED_DRAIN);
    // An ending that came first (a signal, which made the terminal's reads fail) keeps its status.
    core::ClaimEnd(core::Ender::Other);
    CloseActiveWire();
    RestoreSttyState();
    core::Exit(0);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace

void CookedInkeyRoutine(KeyChanPtr inkey) {
  try {
    CookedLoop(*inkey);
  } catch (const PanicError& e) {
    Logf("CookedInkeyRoutine: recovers panic: %v", e.what());
  }
}
