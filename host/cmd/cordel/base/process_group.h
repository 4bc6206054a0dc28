// Job control as the kernel sees it from inside the process.
#pragma once

// Whether the caller's process group is orphaned, as the kernel decides it
// when it discards a SIGTSTP: no live member has its parent in another group
// of the same session, so no shell could resume a stop. False when /proc or
// a parent cannot tell.
bool OwnProcessGroupOrphaned();
