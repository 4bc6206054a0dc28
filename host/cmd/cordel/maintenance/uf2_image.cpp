#include "maintenance/uf2_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr size_t kBlock = 512;
constexpr uint32_t kMagicStart0 = 0x0A324655;
constexpr uint32_t kMagicStart1 = 0x9E5D5157;
constexpr uint32_t kMagicEnd = 0x0AB16F30;
constexpr uint32_t kFamilyIdPresent = 0x2000;
// Blocks that name no family are a family of their own.
constexpr uint64_t kNoFamily = uint64_t{1} << 32;

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct BlockId {
  uint64_t family;
  uint32_t number, count;
  auto operator<=>(const BlockId&) const = default;
};

// Whether the blocks of one family, sorted by number, hold each number below
// their one count.
bool Complete(std::span<const BlockId> blocks) {
  const uint32_t count = blocks.front().count;
  uint64_t distinct = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (blocks[i].count != count || blocks[i].number >= count) return false;
    if (i == 0 || blocks[i].number != blocks[i - 1].number) ++distinct;
  }
  return distinct == count;
}

}  // namespace

bool IsUf2Image(std::span<const uint8_t> image) {
  // One entry per block, sorted: time and memory follow the block count, not
  // the counts the blocks claim.
  std::vector<BlockId> ids;
  ids.reserve(image.size() / kBlock);
  // Sectors without the magic numbers, and a tail shorter than a sector, are
  // passed over as the boot loader passes over them.
  for (size_t at = 0; image.size() - at >= kBlock; at += kBlock) {
    const uint8_t* b = image.data() + at;
    if (Le32(b) != kMagicStart0 || Le32(b + 4) != kMagicStart1 || Le32(b + kBlock - 4) != kMagicEnd) continue;
    const uint64_t family = Le32(b + 8) & kFamilyIdPresent ? Le32(b + 28) : kNoFamily;
    ids.push_back({family, Le32(b + 20), Le32(b + 24)});
  }
  std::sort(ids.begin(), ids.end());
  for (auto first = ids.begin(); first != ids.end();) {
    auto last = std::find_if(first, ids.end(), [&](const BlockId& id) { return id.family != first->family; });
    if (Complete({first, last})) return true;
    first = last;
  }
  return false;
}

core::Result<core::Bytes> ReadUf2Image(const std::string& path) {
  const core::Error notUf2 = core::Errorf("not a UF2 image");
  // Non-blocking, so a FIFO without a writer cannot hold the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return core::Errorf("open %s: %s", path, core::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  if (::fstat(fd, &st) != 0) return core::Errorf("stat %s: %s", path, core::ErrnoText(errno));
  if (!S_ISREG(st.st_mode)) return core::Errorf("not a regular file");
  const core::Error tooLarge =
      core::Errorf("file is larger than %d MiB, the limit of a UF2 image", kMaxUf2ImageBytes >> 20);
  if (static_cast<uint64_t>(st.st_size) > kMaxUf2ImageBytes) return tooLarge;
  // Read to the end, whatever the size was: a file cut short or grown meanwhile
  // is judged as it was read.
  core::Bytes image(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  for (;;) {
    if (got == image.size()) {
      if (image.size() > kMaxUf2ImageBytes) return tooLarge;
      image.resize(std::min<uint64_t>(image.size() * 2, kMaxUf2ImageBytes + 1));
    }
    ssize_t n = ::read(fd, image.data() + got, image.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Errorf("read %s: %s", path, core::ErrnoText(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  image.resize(got);
  if (!IsUf2Image(image)) return notUf2;
  return image;
}
