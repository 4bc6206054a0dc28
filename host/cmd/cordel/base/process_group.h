// Job control as the kernel sees it from inside the process.
#pragma once

// Whether the caller's process group is orphaned, as the kernel decides it
// when it discards a SIGTSTP: no live member has its parent in another group
// of the same session, so no shell could resume a stop (the system's own
// init links none). False whenever /proc may not tell: a process's stat that
// cannot be read, a /proc mounted to hide other users' processes, a parent
// that cannot be asked.
bool OwnProcessGroupOrphaned();
