// The signal task: SIGINT, SIGTERM, SIGHUP and SIGQUIT; and the stop task:
// SIGTSTP and SIGCONT.
#pragma once

// Routes SIGINT, SIGTERM, SIGHUP and SIGQUIT to a queue of two and starts the
// task that acts on one, and SIGTSTP and SIGCONT to the stop task. Only the
// first call does anything.
void StartSignalTask();

// The console is starting its keyboard routine, with the options final (a
// pak's manifest may set them after the task started).
void MarkConsoleStarted();
