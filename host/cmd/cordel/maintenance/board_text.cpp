#include "maintenance/board_text.h"

#include "core/exit.h"

std::string ShowBoardText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 && b != '\n' && b != '\t') {
      out += '^';
      out += static_cast<char>(b + 0x40);
    } else {
      out += c;
    }
  }
  return out;
}

void PrintBoardText(int fd, std::string_view s) { core::WriteAll(fd, ShowBoardText(s)); }
