/*
 * Takes the guest's output byte by byte: echo suppression first, then UTF-8 assembly or {n}
 * notation, then the stopwatch marks. State carries over from byte to byte, so the bytes must
 * arrive in order.
 */
#include "console/console_out.h"

#include <chrono>

#include "core/exit.h"
#include "console/echo_suppressor.h"
#include "base/logging.h"
#include "base/options.h"

namespace {
int64_t NowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
}  // namespace

ConsoleOut::ConsoleOut(std::function<void(const std::string&)> write) : write_(std::move(write)) {
  if (!write_) write_ = [](const std::string& s) { core::WriteAll(1, s.data(), s.size()); };
}

// Writes b as the Unicode character of that value.
void ConsoleOut::PrintChar(uint8_t b) {
  if (b < 0x80) {
    Write(std::string(1, static_cast<char>(b)));
  } else {
    // Two-byte UTF-8 for 0x80 to 0xFF: 0xE2 becomes C3 A2.
    Write(std::string{static_cast<char>(0xC0 | (b >> 6)), static_cast<char>(0x80 | (b & 0x3F))});
  }
}

void ConsoleOut::Put(uint8_t b) {
  if (lineEchoSuppressor.ShouldDrop(b)) {
    // A dropped byte still counts as the previous one, so a swallowed ^ can pair with a shown {.
    previousPutChar = b;
    return;
  }
  if (!CURLY_DEC) {
    if (utf8Need > 0) {
      if (b >= 0x80 && b <= 0xBF) {
        utf8Seq.push_back(static_cast<char>(b));
        if (utf8Need == 1) {
          Write(utf8Seq);
          utf8Seq.clear();
        }
        --utf8Need;
        previousPutChar = b;
        return;
      }
      // The sequence broke off: the held bytes come out as one character each, then b is judged
      // afresh and may start a new sequence.
      for (char c : utf8Seq) PrintChar(static_cast<uint8_t>(c));
      utf8Seq.clear();
      utf8Need = 0;
    }
    // C0, C1 and F5 upwards never start valid UTF-8; they get 0 and print as single characters.
    int len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (len) {
      utf8Seq.push_back(static_cast<char>(b));
      utf8Need = len - 1;
      previousPutChar = b;
      return;
    }
  }
  const bool plain = b == 7 || b == 8 || b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126);
  if (plain || !CURLY_DEC) PrintChar(b);
  else Write(Format("{%d}", b));
  if (b >= 32 && b <= 126) {
    if (b == '{' && previousPutChar == '^') {
      remember = NowMicros();
    } else if (b == '@') {
      timer_sum = 0;
      timer_count = 0;
    } else if (b == '}' && previousPutChar == '^') {
      // The start mark stays, so a second ^} measures from the same ^{.
      int64_t now = NowMicros();
      ++timer_count;
      int64_t delta = now - remember;
      Write(Format("[%.6f : ", static_cast<double>(delta) / 1e6));
      timer_sum += delta;
      Write(Format("%d :  %.6f]", timer_count, static_cast<double>(timer_sum) / 1e6 / static_cast<double>(timer_count)));
    }
  }
  previousPutChar = b;
}
