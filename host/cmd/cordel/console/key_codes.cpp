#include "console/key_codes.h"

#include <unistd.h>

#include <cerrno>

#include "core/task.h"

KeyChanPtr StartStdinReader(size_t capacity) {
  auto raw = std::make_shared<KeyChan>(capacity);
  // The keyboard starts with the console: without its reader the console cannot start.
  core::GoOrExit("stdin-reader", [raw] {
    uint8_t b;
    for (;;) {
      ssize_t n = read(0, &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      raw->Send(b);
    }
    raw->Close();
  });
  return raw;
}
