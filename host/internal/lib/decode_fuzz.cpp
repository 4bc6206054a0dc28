// Any bytes: the decoder stays inside them, and what it decodes is consistent.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "lib/decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> mem(data, size);
  const lib::Decoded d = lib::Decode(mem);
  if (!d.ok) {
    if (!d.disasm.empty() || !d.cycleCodes.empty() || d.numBytes != 0 || d.numCycles != 0) std::abort();
    return 0;
  }
  if (d.numBytes < 1 || static_cast<size_t>(d.numBytes) > size) std::abort();
  // The push/pull and indexed paths add to numCycles and to the letters separately, so this
  // catches a change made to one without the other.
  if (static_cast<int>(d.cycleCodes.size()) != d.numCycles) std::abort();
  // Decoding again from exactly numBytes bytes shows that the reported length covers everything
  // the text depends on.
  const lib::Decoded own = lib::Decode(mem.first(static_cast<size_t>(d.numBytes)));
  if (!own.ok || own.disasm.view() != d.disasm.view()) std::abort();
  return 0;
}
