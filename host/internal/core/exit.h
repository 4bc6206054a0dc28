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

// Adds a hook that the first Exit runs after the restore hook, in the order
// added: what must not outlive the program (child processes, temporary files).
void AddExitHook(std::function<void()> hook);

// Ends the process with status. Only the first caller proceeds; a concurrent
// caller blocks for ever while the first one finishes. Output that a write to
// standard output lost is said on standard error and turns status 0 into 1.
[[noreturn]] void Exit(int status);

// Whether an Exit has begun: what is started after that (a terminal switch)
// would outlive the restore the exit made.
bool ExitStarted();

// A one-shot mode and a signal may both be about to end the program: the
// first to claim the end goes on and ends it, the other waits for that end
// for ever. A mode claims it where what it does next must not be cut short
// (putting a file in place, then its result line); the signal task before it
// acts on a signal. Claiming again for the same side returns at once.
enum class Ender { Mode = 1, Signal = 2 };
void ClaimEnd(Ender who);

// Writes all of s to fd, retrying on short writes and EINTR. A failed write to
// standard output is remembered for the exit.
void WriteAll(int fd, const void* data, size_t n);
inline void WriteAll(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }
inline void WriteAll(int fd, std::string_view s) { WriteAll(fd, s.data(), s.size()); }

}  // namespace core

