#include "maintenance/board_text.h"

#include "core/exit.h"
#include "core/format.h"

std::string ShowBoardText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Cut only at ASCII bytes, which are never inside a UTF-8 sequence, so each
  // run is judged as it would be whole.
  size_t from = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const size_t kept = s[i] == '\n' || s[i] == '\t' ? 1 : s.substr(i, 2) == "\r\n" ? 2 : 0;
    if (kept == 0) continue;
    out += core::ShowOutside(s.substr(from, i - from));
    out += s.substr(i, kept);
    i += kept - 1;
    from = i + 1;
  }
  out += core::ShowOutside(s.substr(from));
  return out;
}

void PrintBoardText(int fd, std::string_view s) { core::WriteAll(fd, ShowBoardText(s)); }

void PrintBoardLines(int fd, std::string_view s) {
  // Shown first: a lone CR at the end stays lone, not half of a pair with the line end added.
  std::string shown = ShowBoardText(s);
  if (shown.empty() || shown.back() != '\n') shown += '\n';
  core::WriteAll(fd, shown);
}
