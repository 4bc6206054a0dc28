// The descriptors the caller handed in: those open when the program started.
// Only these may be named from outside (/dev/fd/N); the program's own wire,
// sockets, pipes and logs never may.
#pragma once

#include <sys/stat.h>

// Notes which descriptors are open now. Start-up calls it first, before the
// program opens any of its own.
void RecordHandedDescriptors();

// Whether fd was open at the record (and so is the caller's, not ours).
bool WasHandedIn(int fd);

// Whether a descriptor this process opened itself (other than except) holds
// the file st: a path that reopens it (a pipe through /proc) reaches ours.
bool HeldByOwnDescriptor(const struct stat& st, int except);
