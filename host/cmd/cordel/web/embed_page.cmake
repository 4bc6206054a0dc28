# Turns the page into a C++ source: cmake -DIN=page.html -DOUT=web_page.cpp -P embed_page.cmake
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x[0-9a-f][0-9a-f],){24})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUT}.tmp" "// Generated from ${IN}; do not edit.
#include \"web/web_page.h\"

namespace {
const unsigned char kPage[${size}] = {
${bytes}
};
}  // namespace

std::string_view WebPageHtml() { return std::string_view(reinterpret_cast<const char*>(kPage), sizeof kPage); }
")
file(RENAME "${OUT}.tmp" "${OUT}")
