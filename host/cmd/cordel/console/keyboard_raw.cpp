/*
 * Turns single key bytes into board keys, with local editing of ~ commands and of a typed ^C. Run
 * takes bytes from the raw queue and Handle passes them on by state: a pending escape sequence
 * first, then a held caret, then an open command, then ordinary keys. Whatever goes to the board
 * passes through Send. Bytes held in a caret or a command are echoed here, as the board has not
 * seen them.
 */
#include "console/keyboard_raw.h"


#include <chrono>
#include <map>
#include <thread>

#include "link/active_wire.h"
#include "core/exit.h"
#include "base/logging.h"
#include "base/options.h"
#include "base/panic.h"
#include "console/quit_key.h"
#include "base/terminal.h"
#include "console/ucommands.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kEscapeWait = std::chrono::milliseconds(100);
constexpr size_t kEscapeMax = 9;


// Keys are the bytes after the ESC: the terminal's ESC [ A is looked up as "[A".
const std::map<std::string, uint8_t>& EscapeMap() {
  static const std::map<std::string, uint8_t> m = {
      {"[A", KEY_UP},        {"OA", KEY_UP},         {"[B", KEY_DOWN},        {"OB", KEY_DOWN},
      {"[D", KEY_LEFT},      {"OD", KEY_LEFT},       {"[C", KEY_RIGHT},       {"OC", KEY_RIGHT},
      {"[5~", KEY_PAGE_UP},  {"[6~", KEY_PAGE_DOWN}, {"[1;2A", KEY_PAGE_UP},  {"[1;2B", KEY_PAGE_DOWN},
      {"[1;2D", KEY_LEFT},   {"[1;2C", KEY_RIGHT},
  };
  return m;
}

class RawKeys {
 public:
  explicit RawKeys(KeyChan& inkey) : inkey_(inkey) {}

  void Run(KeyChan& raw) {
    for (;;) {
      std::optional<uint8_t> b;
      if (escActive_) {
        // The deadline is set once, at the ESC; later bytes of the sequence do not extend it.
        auto left = escDeadline_ - Clock::now();
        b = left.count() > 0 ? raw.RecvFor(left) : std::nullopt;
        if (!b) {
          Send(0x1B);  // a lone ESC
          escActive_ = false;
          continue;
        }
      } else {
        b = raw.Recv();
        if (!b) return;
      }
      Handle(*b);
    }
  }

 private:
  void Send(uint8_t k) {
    // Enter may arrive as a line feed and Backspace as DEL; the board gets CR and BS.
    if (k == '\n') k = '\r';
    if (k == 0x7F) {
      if (USB_VERBOSE) Logf("Inkey: Changing DEL to BS");
      k = 0x08;
    }
    if (USB_VERBOSE) Logf("Inkey: $%02x = %d.", k, k);
    inkey_.Send(k);
  }

  void Handle(uint8_t b) {
    if (escActive_) {
      escBytes_.push_back(static_cast<char>(b));
      if (escBytes_.size() == 1) {
        // No sequence starts this way, so ESC and then "x" become two separate keys.
        if (b != '[' && b != 'O') {
          Send(0x1B);
          escActive_ = false;
          StartOfLineOrOrdinary(b);
        }
        return;
      }
      // A letter or ~ ends the sequence. The "O" of "OA" does not, because the first byte has
      // returned above. A sequence not in the map sends nothing.
      if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '~') {
        auto it = EscapeMap().find(escBytes_);
        if (it != EscapeMap().end()) Send(it->second);
        escActive_ = false;
      } else if (escBytes_.size() >= kEscapeMax) {
        escActive_ = false;
      }
      return;
    }
    // A ^ at the start of a line is held back until it is clear whether "^C" and Enter follow;
    // those three keys together send 0x03.
    if (!caret_.empty()) {
      if (caret_ == "^" && (b == 'C' || b == 'c')) {
        core::WriteAll(1, std::string(1, static_cast<char>(b)));
        caret_.push_back(static_cast<char>(b));
        return;
      }
      if (caret_.size() == 2 && (b == '\r' || b == '\n')) {
        core::WriteAll(1, "\r\n");
        Send(0x03);
        caret_.clear();
        atStart_ = true;
        return;
      }
      if (b == 0x08 || b == 0x7F) {
        core::WriteAll(1, "\b \b");
        caret_.pop_back();
        // With the caret rubbed out the line is empty again, so ~ and ^ regain their special
        // meaning.
        if (caret_.empty()) atStart_ = true;
        return;
      }
      // Not a typed ^C after all: the local echo is rubbed out, the held characters go to the
      // board, and b is then handled below. "^x" thus sends "^" and "x".
      for (size_t i = 0; i < caret_.size(); ++i) core::WriteAll(1, "\b \b");
      for (char c : caret_) Send(static_cast<uint8_t>(c));
      caret_.clear();
      atStart_ = false;
    }
    // Inside a command ESC starts no sequence; Command ignores it as unprintable.
    if (b == 0x1B && !inCommand_) {
      escActive_ = true;
      escBytes_.clear();
      escDeadline_ = Clock::now() + kEscapeWait;
      return;
    }
    if (inCommand_) {
      Command(b);
      return;
    }
    StartOfLineOrOrdinary(b);
  }

  void StartOfLineOrOrdinary(uint8_t b) {
    if (atStart_ && b == '~') {
      core::WriteAll(1, "~");
      inCommand_ = true;
      command_.clear();
      return;
    }
    if (atStart_ && b == '^') {
      core::WriteAll(1, "^");
      caret_ = "^";
      return;
    }
    Ordinary(b);
  }

  void Command(uint8_t b) {
    // A doubled ~ at the start of a line sends a single ~ to the board and leaves command mode.
    if (b == '~' && command_.empty()) {
      core::WriteAll(1, "\b \b");
      inCommand_ = false;
      atStart_ = false;
      Ordinary(b);
      return;
    }
    switch (b) {
      // 0x03 and 0x18 abandon the command: nothing is queued, and the next key counts as the start
      // of a line.
      case 0x03:
        core::WriteAll(1, "^C\r\n");
        inCommand_ = false;
        atStart_ = true;
        return;
      case 0x18:
        core::WriteAll(1, "^X\r\n");
        inCommand_ = false;
        atStart_ = true;
        return;
      case '\r':
      case '\n':
        core::WriteAll(1, "\r\n");
        inCommand_ = false;
        atStart_ = true;
        uCmdChan->Send(command_);
        return;
      case 0x08:
      case 0x7F:
        // On an empty command the key does nothing, and command mode stays on.
        if (!command_.empty()) {
          core::WriteAll(1, "\b \b");
          command_.pop_back();
        }
        return;
      default:
        if (b >= 0x20 && b <= 0x7E) {
          command_.push_back(static_cast<char>(b));
          core::WriteAll(1, std::string(1, static_cast<char>(b)));
        }
    }
  }

  void Ordinary(uint8_t b) {
    // Judged on the byte before Send maps it, hence both line ends.
    atStart_ = b == '\r' || b == '\n';
    if (PASS_CTRL_C && b == kQuitKey) QuitWithKey();
    Send(b);
  }

  KeyChan& inkey_;
  bool atStart_ = true;
  bool inCommand_ = false;
  bool escActive_ = false;
  std::string escBytes_;
  Clock::time_point escDeadline_;
  std::string caret_;
  std::string command_;
};

}  // namespace

void RunRawKeys(KeyChan& raw, KeyChan& inkey) { RawKeys(inkey).Run(raw); }

void InkeyRoutine(KeyChanPtr inkey) {
  auto raw = StartStdinReader(16);
  try {
    RunRawKeys(*raw, *inkey);
    // The end of input closes the raw queue and ends Run, but this task stays.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  } catch (const PanicError& e) {
    Logf("InkeyRoutine: recovers panic: %v", e.what());
  }
}
