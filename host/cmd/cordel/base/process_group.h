// Job control as the kernel sees it from inside the process.
#pragma once

#include <functional>

// Whether the caller's process group is orphaned, as the kernel decides it
// when it discards a SIGTSTP: no live member has its parent in another group
// of the same session, so no shell could resume a stop (the system's own
// init links none). False whenever /proc may not tell: a process's stat that
// cannot be read, a /proc mounted to hide other users' processes, a parent
// that cannot be asked.
bool OwnProcessGroupOrphaned();

// A signal that ends the run (SIGINT, SIGTERM, SIGHUP, SIGQUIT), as the
// signal reader takes it: take is run under the lock the stops below hold, and
// once it returns true no stop is made again.
void TakeSignalBeforeStops(const std::function<bool()>& take);
// Whether such a signal has been taken.
bool EndingSignalTaken();

// The stop a background job that reads its terminal gets (SIGTTIN to its
// process group, as the kernel sends it), unless the run is ending or a signal
// that ends it is waiting: a timeout's SIGTERM and SIGCONT would otherwise
// wake the run only to stop it again. True when the stop was sent.
bool StopAsBackgroundReader();
// The stop task saw a SIGCONT.
void NoteResumed();
