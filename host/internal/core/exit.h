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

// Ends the process with status. The calling thread claims the end first
// (TryClaimEnd): where another cause of the ending came first, it waits for
// ever while that one ends the program with its own status. Output that a
// write to standard output lost, or a last line it dropped, is said on
// standard error and turns status 0 into 1; a reader of standard output
// that left first ends the run as SIGPIPE ends any program in a pipeline,
// where SIGPIPE had its default action when the process started (the line
// and status 1 where it was ignored). Both come after the hooks: devices
// released, terminal restored.
[[noreturn]] void Exit(int status);
// As Exit, for a run that sig ended: after all of it, the process dies of
// sig with its default action, as any program the shell runs; status is the
// exit's where it cannot.
[[noreturn]] void ExitBySignal(int sig, int status);

// Reads the dispositions the process was started with, before the program
// changes any: SIGPIPE's (it ignores SIGPIPE for its own sockets), and which
// of SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGTSTP were ignored (a nohup's
// SIGHUP, a script's background job's SIGINT and SIGQUIT): those stay
// ignored, as they do for any program.
void NoteInheritedSignals();
bool StartedIgnoring(int sig);

// The run is ending (a signal, the quit key): a reader of standard output
// that leaves from now on is no failure and says nothing, and every write is
// bounded as a last line, one already blocked included.
void BeginEnding();
// Whether the ending or the exit has begun.
bool EndingBegun();

// Called once, on the writing thread, when standard output's reader left
// first of all causes of the ending: it must see to the end of the run, at
// once (the signal task, which claims the end as Ender::ReaderLeft).
void SetReaderLeftHook(std::function<void()> hook);
// Standard output's reader left, seen before any write failed (a pipe's
// reader gone while nothing was written): as a write's EPIPE, but no output
// was lost, so it is no news once another cause ends the run.
void StdoutReaderLeft();

// Whether an Exit has begun: what is started after that (a terminal switch)
// would outlive the restore the exit made.
bool ExitStarted();

// The first cause of the ending is recorded once, and only the thread that
// holds it ends the program: with its own status, whatever comes after it
// (a mode returning, a keyboard's end of input, a second signal, the news of
// a reader that left). Exit claims the end for any other way out.
enum class Ender { Mode = 1, Signal, Board, ReaderLeft, Other };
// Records who ends the run if nothing has yet. True where the calling thread
// now holds the end: it was the first, it holds it already (which takes back
// a LetEndPassTo), or the holder lets who take it over. A reader that left
// lets the signal task take the end (as ReaderLeft to see it through, or as
// Signal for a ^C that ended the whole pipeline), and standard output lost
// to that reader is forgotten when a signal takes it.
bool TryClaimEnd(Ender who);
// Whether a cause of the ending is recorded, this thread's own included.
bool EndClaimed();
// As TryClaimEnd, but where another holds the end it waits for ever: that
// one ends the program. A signal that waits begins the ending first, so that
// what the holder still writes (a file put in place, its result line; a
// board's shutdown line) gets a last line's time, a write it is blocked in
// too.
void ClaimEnd(Ender who);
// The holder lets a claim of to's take the end from it, until it claims
// again itself: a signal that asked a lab run to finish lets the board's
// shutdown that answers it end the run with the board's status.
void LetEndPassTo(Ender to);
// How many threads wait for an end another holds (in ClaimEnd or Exit):
// what a test waits for before the holder ends the program.
int ThreadsWaitingForTheEnd();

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

