// Program images come from files and from guest RAM: parse anything, and a
// parsed program must lay out and parse back to the same lines.
#include <cstdlib>

#include "services/basic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);
  if (auto lines = ParseTokenizedBasic(in); lines.ok()) {
    for (const auto& l : *lines) (void)DetokenizeLine(l.Tokens);
    auto again = ParseTokenizedBasic(CompileBasicProgram(*lines, 0x2601).Bytes);
    if (!again.ok() || *again != *lines) std::abort();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ParseAsciiBasic(text);
  (void)DetokenizeLine(TokenizeLine(text));
  return 0;
}
