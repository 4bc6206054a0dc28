// Arbitrary bytes as a frame must decode or fail cleanly; as a message they
// must survive a round trip with either checksum setting.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "cobs/cobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  for (bool checksums : {true, false}) {
    cobs::UseChecksums.store(checksums);
    auto decoded = cobs::Decode(in);
    if (decoded.ok() && size > 0 && decoded->size() >= size) std::abort();  // stuffing only ever adds bytes
    if (size == 0 && checksums) continue;
    core::Bytes frame = cobs::Encode(in);
    for (uint8_t b : frame) {
      if (b == 0) std::abort();
    }
    auto back = cobs::Decode(frame);
    if (!back.ok() || !std::equal(back->begin(), back->end(), in.begin(), in.end())) std::abort();
  }
  return 0;
}
