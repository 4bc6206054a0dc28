// The one exit path: restore the terminal once, flush, _exit.
#pragma once

#include <cstring>
#include <functional>
#include <string_view>

namespace core {

// The hook that puts the terminal back; run once by the first Exit.
void SetRestoreHook(std::function<void()> hook);
// Runs the restore hook (at most once per process) without exiting.
void RunRestoreHook();

// Ends the process with status. Only the first caller proceeds; a concurrent
// caller blocks for ever while the first one finishes.
[[noreturn]] void Exit(int status);

// Writes all of s to fd, retrying on short writes and EINTR.
void WriteAll(int fd, const void* data, size_t n);
inline void WriteAll(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }
inline void WriteAll(int fd, std::string_view s) { WriteAll(fd, s.data(), s.size()); }

}  // namespace core

