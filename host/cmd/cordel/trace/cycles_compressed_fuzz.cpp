// Arbitrary C_COMPRESSED_CYCLES messages through the decoder and the traces.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/log.h"
#include "core/task.h"
#include "mirror/coco1_ram.h"
#include "mirror/ram.h"
#include "os9/personality.h"
#include "trace/cycles_compressed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    core::SetLogOutput([](std::string_view s) { return s.size(); });
    the_ram.store(std::make_shared<Coco1Ram>());
    return true;
  }();
  (void)once;
  CompressedStreamState state;
  Plain plain;
  core::Bytes msg{0xAF};
  msg.insert(msg.end(), data, data + size);
  try {
    HandleCompressedCycles(msg, state, plain);
  } catch (const core::PanicError& e) {
    // A guest idling in BRA * ends the session; nothing else may throw.
    if (std::string_view(e.what()) != "INFINITE LOOP") throw;
  }
  if (size > 0) (void)DecompressCycles(std::span<const uint8_t>(data + 1, size - 1), data[0], the_ram.load().get());
  return 0;
}
