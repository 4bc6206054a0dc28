/*
 * Reads a whole listing through the regular-file helpers, handing back their errors, and walks its
 * lines as views into the caller's buffer.
 */
#include "trace/listing_text.h"

#include "core/regular_file.h"

core::Result<core::Bytes> ReadListingText(int dirfd, const std::string& path, int flags, const std::string& shown) {
  auto fd = core::OpenRegularFile(dirfd, path, O_RDONLY | flags, shown);
  if (!fd.ok()) return fd.error();
  return core::ReadRegularFile(fd.value(), kMaxListingBytes, shown);
}

void ForEachListingLine(const core::Bytes& text, const std::function<bool(std::string_view)>& fn) {
  std::string_view rest(reinterpret_cast<const char*>(text.data()), text.size());
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a newline nl is npos and substr takes the rest, so an unterminated last line still
    // counts.
    std::string_view line = rest.substr(0, nl);
    if (line.size() > kMaxListingLine) return;
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!fn(line)) return;
  }
}
