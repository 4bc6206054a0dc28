/*
 * Reads a zip archive's central directory straight from the file's bytes and gives each entry's
 * stored name with its local header offset. ReadZipDirectory finds the end record in the file's
 * tail, lets a zip64 record replace its numbers when a locator stands just before it, and checks
 * the bounds before parseDirectory walks the bytes. An archive that fails these checks gives the
 * same empty list as one with no entries.
 */
#include "services/zip_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "services/file_handles.h"

namespace {

constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kEnd64Sig = 0x06064B50;
constexpr uint32_t kEnd64LocatorSig = 0x07064B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr size_t kEndSize = 22;
constexpr size_t kEnd64LocatorSize = 20;
constexpr size_t kEnd64Size = 56;
constexpr size_t kCentralSize = 46;
constexpr uint16_t kZip64Extra = 0x0001;
// A directory bigger than this is not a pak's.
constexpr uint64_t kMaxDirectory = 64ull << 20;

// Builds the value from the top byte down: 34 12 gives 0x12 << 8 | 0x34 = 0x1234. The caller makes
// sure that n bytes are there.
uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | p[i];
  return v;
}

// pread may give fewer bytes than asked, so this goes on until n have come; the end of the file
// before that is a failure.
bool readAt(int fd, uint64_t off, size_t n, std::vector<uint8_t>& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = pread(fd, out.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Entries from the directory bytes; none on any inconsistency.
std::vector<ZipDirectoryEntry> parseDirectory(const std::vector<uint8_t>& d, uint64_t count) {
  std::vector<ZipDirectoryEntry> out;
  size_t at = 0;
  for (uint64_t i = 0; i < count; i++) {
    // The check of the three lengths below keeps at within d.size(), so this subtraction cannot
    // wrap.
    if (d.size() - at < kCentralSize || le(&d[at], 4) != kCentralSig) return {};
    const uint8_t* h = &d[at];
    uint64_t compressed = le(h + 20, 4), size = le(h + 24, 4), offset = le(h + 42, 4);
    size_t nameLen = le(h + 28, 2), extraLen = le(h + 30, 2), commentLen = le(h + 32, 2);
    if (d.size() - at - kCentralSize < nameLen + extraLen + commentLen) return {};
    const uint8_t* name = h + kCentralSize;
    // Zip64 keeps the fields that overflowed, in this order, in its extra block.
    for (size_t x = 0; x + 4 <= extraLen;) {
      const uint8_t* e = name + nameLen + x;
      size_t len = le(e + 2, 2);
      if (x + 4 + len > extraLen) return {};
      if (le(e, 2) == kZip64Extra) {
        size_t f = 4;
        // A field that did not overflow takes no room here: when only offset is 0xFFFFFFFF, its
        // value is the first one, at f = 4.
        for (uint64_t* field : {&size, &compressed, &offset}) {
          if (*field != 0xFFFFFFFF) continue;
          if (f + 8 > 4 + len) return {};
          *field = le(e + f, 8);
          f += 8;
        }
      }
      x += 4 + len;
    }
    out.push_back({std::string(name, name + nameLen), offset});
    at += kCentralSize + nameLen + extraLen + commentLen;
  }
  return out;
}

}  // namespace

std::vector<ZipDirectoryEntry> ReadZipDirectory(const std::string& path) {
  // O_NONBLOCK keeps open from waiting on a FIFO, which S_ISREG then turns away.
  PcFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (size < kEndSize) return {};
  // The end record sits within the last 64 KiB of comment and its own bytes.
  const uint64_t tailLen = std::min<uint64_t>(size, kEndSize + 0xFFFF);
  std::vector<uint8_t> tail;
  if (!readAt(fd.get(), size - tailLen, tailLen, tail)) return {};
  size_t end = tail.size();
  // The first i tried is size - 22, the last place a whole record fits, and the test before the
  // decrement lets index 0 be tried too.
  for (size_t i = tail.size() - kEndSize + 1; i-- > 0;) {
    // The last record whose comment runs exactly to the end of the file.
    if (le(&tail[i], 4) == kEndSig && i + kEndSize + le(&tail[i + 20], 2) == tail.size()) {
      end = i;
      break;
    }
  }
  if (end == tail.size()) return {};
  const uint64_t endAt = size - tailLen + end;
  uint64_t count = le(&tail[end + 10], 2), dirSize = le(&tail[end + 12], 4), dirAt = le(&tail[end + 16], 4);
  // The locator is the 20 bytes right before the end record; without its signature the 16-bit and
  // 32-bit numbers stand.
  if (endAt >= kEnd64LocatorSize) {
    std::vector<uint8_t> loc;
    if (readAt(fd.get(), endAt - kEnd64LocatorSize, kEnd64LocatorSize, loc) && le(loc.data(), 4) == kEnd64LocatorSig) {
      std::vector<uint8_t> e64;
      if (!readAt(fd.get(), le(&loc[8], 8), kEnd64Size, e64) || le(e64.data(), 4) != kEnd64Sig) return {};
      count = le(&e64[32], 8);
      dirSize = le(&e64[40], 8);
      dirAt = le(&e64[48], 8);
    }
  }
  // dirAt is compared with size first so that size - dirAt cannot wrap. An entry takes at least 46
  // bytes, so a directory of 460 bytes may claim 10 at most.
  if (dirSize > kMaxDirectory || dirAt > size || size - dirAt < dirSize || count > dirSize / kCentralSize) return {};
  std::vector<uint8_t> dir;
  if (!readAt(fd.get(), dirAt, static_cast<size_t>(dirSize), dir)) return {};
  return parseDirectory(dir, count);
}
