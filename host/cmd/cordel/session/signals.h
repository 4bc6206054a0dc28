// The signal task: SIGINT, SIGTERM and SIGHUP.
#pragma once

// Routes SIGINT, SIGTERM and SIGHUP to a queue of two and starts the task
// that acts on one. Only the first call does anything.
void StartSignalTask();

// The console is starting its keyboard routine, with the options final (a
// pak's manifest may set them after the task started).
void MarkConsoleStarted();
