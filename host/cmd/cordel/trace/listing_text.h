// The text of an assembler listing or a linker map: read whole, bounded, and
// walked line by line. Shared by the traces' listings and the lab's.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/format.h"

// Far past any listing of a 64K machine; a larger file is refused unread.
inline constexpr uint64_t kMaxListingBytes = uint64_t{64} << 20;
// A longer line ends the walk.
inline constexpr size_t kMaxListingLine = 64 * 1024;

// The whole regular file path beneath dirfd (AT_FDCWD for an ordinary path),
// opened with flags added to O_RDONLY; errors name the file as shown.
core::Result<core::Bytes> ReadListingText(int dirfd, const std::string& path, int flags, const std::string& shown);

// Calls fn with each line of text, without its "\n" and a trailing "\r", while
// fn returns true. A line longer than kMaxListingLine ends the walk there.
void ForEachListingLine(const core::Bytes& text, const std::function<bool(std::string_view)>& fn);
