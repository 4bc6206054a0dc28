// The signal task: SIGINT and SIGTERM.
#pragma once

// Routes SIGINT and SIGTERM to a queue of two and starts the task that acts on one.
void StartSignalTask();
