// The one exit path: restore the terminal once, flush, _exit.
#pragma once

#include <chrono>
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
// standard output lost is said on standard error and turns status 0 into 1;
// a reader of standard output that left before the run began ending ends it
// as SIGPIPE ends any program in a pipeline, where SIGPIPE had its default
// action when the process started (the line and status 1 where it was
// ignored). Both come after the hooks: devices released, terminal restored.
[[noreturn]] void Exit(int status);

// Reads the SIGPIPE disposition the process was started with: called before
// the program ignores SIGPIPE for its own sockets.
void NoteInheritedSigpipe();

// The run is ending (a signal, the quit key): a reader of standard output
// that leaves from now on is no failure and says nothing, and every write is
// bounded as a last line, one already blocked included.
void BeginEnding();
// Whether the ending or the exit has begun.
bool EndingBegun();

// Called once, on the writing thread, when standard output's reader left
// before the run began ending: it must see to the end of the run, at once.
void SetReaderLeftHook(std::function<void()> hook);
// The reader left with the signal that ends the run (a ^C that ended the
// whole pipeline): the run ends as the signal's, saying nothing of the reader.
void ForgetReaderLeft();
// Standard output's reader left, seen before any write failed (a pipe's
// reader gone while nothing was written): as a write's EPIPE.
void StdoutReaderLeft();

// Whether an Exit has begun: what is started after that (a terminal switch)
// would outlive the restore the exit made.
bool ExitStarted();

// A one-shot mode and a signal may both be about to end the program: the
// first to claim the end goes on and ends it, the other waits for that end
// for ever. A mode claims it where what it does next must not be cut short
// (putting a file in place, then its result line); the signal task before it
// acts on a signal. A signal that waits for a mode begins the ending: the
// mode's writes from then on, one it is blocked in among them, get a last
// line's time. Claiming again for the same side returns at once.
enum class Ender { Mode = 1, Signal = 2 };
void ClaimEnd(Ender who);

// Writes all of s to fd, retrying on short writes and EINTR, and waiting for
// room where the descriptor is non-blocking. A failed write to standard
// output is remembered for the exit.
void WriteAll(int fd, const void* data, size_t n);
inline void WriteAll(int fd, const char* s) { WriteAll(fd, s, std::strlen(s)); }
inline void WriteAll(int fd, std::string_view s) { WriteAll(fd, s.data(), s.size()); }

// A line written while the run ends: it gets the time a write takes to a
// reader that reads (kLastLineTime), and is dropped, not waited for, when the
// reader does not take it by then. True when all of it was written.
constexpr std::chrono::milliseconds kLastLineTime{250};
bool WriteLast(int fd, std::string_view s, std::chrono::milliseconds limit = kLastLineTime);

}  // namespace core

