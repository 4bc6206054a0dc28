/*
 * Keeps the board's label for the process and picks fields out of label text. A fetch runs only
 * while no label has been stored; success stores the text and marks it queried under one lock.
 * Readers share that lock, while a second mutex covers the slow call to the board, so they never
 * wait for the wire.
 */
#include "link/label_cache.h"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/strings.h"
#include "core/strings.h"
#include "link/labels.h"
#include "base/options.h"
#include "link/roderov.h"
#include "link/board_channel.h"

namespace {
std::shared_mutex boardLabelMu;
std::mutex boardLabelFetchMu;
std::string cachedBoardLabel;
bool boardLabelQueried = false;

bool IsExecWire() { return core::StartsWith(WIRE, "exec:"); }
}  // namespace

void setBoardLabel(const std::string& label) {
  std::string v = TrimLabelTail(label);
  std::unique_lock<std::shared_mutex> l(boardLabelMu);
  cachedBoardLabel = v;
  boardLabelQueried = true;
}

std::string getBoardLabel() {
  std::shared_lock<std::shared_mutex> l(boardLabelMu);
  return cachedBoardLabel;
}

bool isBoardLabelQueried() {
  std::shared_lock<std::shared_mutex> l(boardLabelMu);
  return boardLabelQueried;
}

void SyncBoardLabelFromPico(std::shared_ptr<ToPico> toPico, std::chrono::milliseconds timeout) {
  if (!toPico || IsExecWire() || isBoardLabelQueried()) return;
  std::lock_guard<std::mutex> fetch(boardLabelFetchMu);
  // Another task may have filled the cache while this one waited for the fetch lock.
  if (isBoardLabelQueried()) return;
  auto [resp, err] = RodeRovCall(*toPico, kVerbGetLabel, {}, timeout);
  // A failed call leaves the queried flag unset, so a later caller tries again.
  if (!err && resp.Status == 0) setBoardLabel(std::string(resp.Data.begin(), resp.Data.end()));
}

void ensureBoardLabelLoaded() {
  if (isBoardLabelQueried() || WIRE.empty() || IsExecWire()) return;
  auto ch = currentChannelToPico.load();
  if (!ch && serialRuntimeStarted.load()) {
    // Waits up to 20 times 20 ms, 400 ms in all, for a started session to publish its channel.
    for (int i = 0; i < 20 && !ch; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (isBoardLabelQueried()) return;
      ch = currentChannelToPico.load();
    }
  }
  if (ch) SyncBoardLabelFromPico(ch, std::chrono::milliseconds(800));
}

std::pair<std::string, bool> validLabelOrSessionValue(const std::string& s) {
  std::string t = core::Trim(s);
  if (t.empty() || t == ".") return {".", false};
  for (unsigned char c : t) {
    // Inner spaces are refused as well, since 0x20 lies below the range: "my board" gives ".".
    if (c < 0x21 || c > 0x7E) return {".", false};
  }
  return {t, true};
}

std::string dotOrValidToken(const std::string& s) { return validLabelOrSessionValue(s).first; }

LabelFields parseLabelFields(const std::string& label) {
  LabelFields f;
  std::string t = core::Trim(label);
  if (!(t.size() > 3 && t.rfind("p=1,", 0) == 0)) return f;
  size_t start = 0;
  for (;;) {
    size_t p = t.find(',', start);
    std::string piece = t.substr(start, p == std::string::npos ? std::string::npos : p - start);
    // For "p=1,b=r2,v=,id=7" this sets Board to r2 and ID to 7; the empty v= fails validation and
    // leaves Version as it was.
    auto set = [&](const char* key, std::string& field) {
      size_t n = std::char_traits<char>::length(key);
      if (piece.compare(0, n, key) != 0) return;
      auto [v, ok] = validLabelOrSessionValue(piece.substr(n));
      if (ok) field = v;
    };
    set("b=", f.Board);
    set("v=", f.Version);
    set("id=", f.ID);
    set("name=", f.Name);
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return f;
}
