/*
 * Polls the mirrored text page, turns its 512 bytes into characters and writes the screen to
 * stdout when it differs from the last scan. TextDaemon sleeps and ticks, a tick asks
 * ScanTextUpdate, and that compares with the one last screen that its callers share under a mutex.
 */
#include "screen/text_daemon.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/options.h"
#include "core/exit.h"
#include "mirror/ram.h"
#include "screen/vdg.h"

namespace {

// The last screen printed, shared by the daemons of every session.
std::mutex tOldMu;
std::string tOld;

constexpr uint32_t kTextStart = 0x0400;

}  // namespace

std::string ScanTextContents() {
  if (SamBits.load() & 7) return {};
  auto ram = the_ram.load();
  std::string text(kVdgTextBytes, ' ');
  for (uint32_t i = 0; i < kVdgTextBytes; ++i) {
    const uint8_t b = coco2VideoPeek1(ram.get(), kTextStart + i);
    // An empty semigraphics cell shows, unlike a blank.
    text[i] = (b & 0x8F) == 0x80 ? '_' : decodeVdgByte(b);
  }
  return text;
}

std::pair<std::string, bool> ScanTextUpdate() {
  std::string text = ScanTextContents();
  std::lock_guard<std::mutex> l(tOldMu);
  // Comparing and replacing under one lock lets just one of several daemons that scanned the same
  // new text report it.
  if (text == tOld) return {std::move(text), false};
  tOld = text;
  return {std::move(text), true};
}

void TextTick() {
  auto [text, changed] = ScanTextUpdate();
  // An empty graphics scan has still replaced tOld, so the return to text counts as a change.
  if (!changed || text.size() != kVdgTextBytes) return;
  std::string out = "\n" + std::string(32, '_') + "\n";
  for (size_t r = 0; r < 16; ++r) out.append(text, r * 32, 32).push_back('\n');
  out.append(32, '-').push_back('\n');
  core::WriteAll(1, out.data(), out.size());
}

void TextDaemon() {
  if (!VDG_TEXT) return;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(TextScreenCheckIntervalMS));
    TextTick();
  }
}
