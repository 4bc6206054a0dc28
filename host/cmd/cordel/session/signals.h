// The signal task: SIGINT, SIGTERM and SIGHUP.
#pragma once

// Routes SIGINT, SIGTERM and SIGHUP to a queue of two and starts the task
// that acts on one. Only the first call does anything.
void StartSignalTask();

// Start-up is done changing the options the signal task reads (a pak's
// manifest may set them after the task started).
void MarkOptionsFinal();
