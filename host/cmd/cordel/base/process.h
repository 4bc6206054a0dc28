// Running a helper program to completion: by absolute path, argv vector, no
// shell, default signal dispositions, its own process group, a time limit.
// Programs that act on the terminal are the exception: cordel's group, and
// the stop key ignored.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/error.h"

#include <spawn.h>

// Starts path with args: default signal dispositions and an empty signal
// mask, and, with ownGroup, a process group of its own (never for programs
// that act on the terminal, which must stay in its foreground group). The
// child keeps descriptors 0, 1 and 2 as fa leaves them and no other: SpawnChild
// adds their closing to fa, so whatever cordel or its libraries have open
// stays cordel's. Returns 0 or the errno value.
int SpawnChild(const std::string& path, const std::vector<std::string>& args, posix_spawn_file_actions_t* fa,
               bool ownGroup, pid_t* pid);

// The absolute path of program on PATH (relative entries skipped), program
// itself when it holds a '/', or "" when not found.
std::string FindProgram(const std::string& program);

struct ProgramResult {
  int status = -1;       // exit status; -1 when it did not exit normally
  std::string output;    // standard output, when captured
};

// Runs path with args (args[0] is the program name). Standard input is the
// program's own; standard output is captured when capture is set, else
// discarded; standard error is discarded unless keepStderr.
core::Result<ProgramResult> RunProgram(const std::string& path, const std::vector<std::string>& args, bool capture,
                                       std::chrono::milliseconds limit, bool keepStderr = false);

// As RunProgram, for a program that acts on the terminal (stty): in cordel's
// process group, so in the terminal's foreground with it, and with SIGTSTP
// ignored, so that a ^Z meant for cordel cannot stop it halfway while cordel
// waits for it; SIGTTOU keeps its default, so that it cannot change the
// terminal from the background, unless giveBack: the terminal's saved
// settings are put back from wherever cordel is, as a shell puts back its own.
core::Result<ProgramResult> RunTerminalProgram(const std::string& path, const std::vector<std::string>& args,
                                               bool capture, std::chrono::milliseconds limit, bool giveBack = false);

// Runs path with args, standard input from /dev/null, standard output and
// error captured together.
core::Result<ProgramResult> RunProgramCombined(const std::string& path, const std::vector<std::string>& args,
                                               std::chrono::milliseconds limit);
