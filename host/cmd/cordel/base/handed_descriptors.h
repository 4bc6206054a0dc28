// The descriptors the caller handed in: those open when the program started.
// Only these may be named from outside (/dev/fd/N); the program's own wire,
// sockets, pipes and logs never may.
#pragma once

#include <sys/stat.h>

#include "core/error.h"

// Notes which descriptors are open now. Start-up calls it first, before the
// program opens any of its own.
void RecordHandedDescriptors();

// Opens /dev/null on each of 0, 1 and 2 that is closed (0 for reading, 1 and
// 2 for writing, as the shell's "</dev/null >/dev/null" would), so that none
// of the program's own descriptors takes a standard number. Called right after
// the record: a descriptor filled here is ours, not handed in.
core::Error FillClosedStandardDescriptors();

// Whether fd was open at the record (and so is the caller's, not ours).
bool WasHandedIn(int fd);

// Whether a descriptor this process opened itself (other than except) holds
// the file st: a path that reopens it (a pipe through /proc) reaches ours.
// The /dev/null of a filled standard descriptor is nobody's to guard.
bool HeldByOwnDescriptor(const struct stat& st, int except);
