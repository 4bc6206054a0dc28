// Test-only: runs one of the loopback peers in testdata/ (Python) as a child
// process and reads the first line it prints (its port).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef GLOAMER_TESTDATA
#error "GLOAMER_TESTDATA names the directory of the test peers"
#endif

extern char** environ;

namespace gloamer::testing {

inline std::string TestData(const std::string& name) { return std::string(GLOAMER_TESTDATA) + "/" + name; }

// Construction blocks until the peer has printed its first line, so a constructed Peer already has
// its port. Destruction blocks until the process is gone.
class Peer {
 public:
  // Starts testdata/script with args; throws when it prints no line within 10 s.
  Peer(const std::string& script, const std::vector<std::string>& args) {
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child. The copies made by adddup2 onto
    // 0 and 1 don't inherit the flag, so they survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<std::string> argv = {"/usr/bin/python3", TestData(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    int rc = posix_spawn(&pid_, cargv[0], &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its copy of the write end, or a peer that dies early would never show
    // as end of input and the loop would wait out its 10 s.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    if (rc != 0) {
      close(out[0]);
      throw std::runtime_error("spawn " + script);
    }
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      pollfd p{out[0], POLLIN, 0};
      // What is left of the one deadline is worked out again for every byte, so a slow trickle of
      // bytes can't extend the wait.
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      char c;
      if (left <= 0 || poll(&p, 1, left) <= 0 || read(out[0], &c, 1) != 1) {
        close(out[0]);
        throw std::runtime_error(script + " printed no port");
      }
      if (c == '\n') break;
      line += c;
    }
    close(out[0]);
    FirstLine = line;
  }
  ~Peer() {
    close(stdin_);
    kill(pid_, SIGTERM);
    int st;
    // Reaps the child, and guarantees it has stopped writing files before the test removes them.
    waitpid(pid_, &st, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int Port() const { return std::atoi(FirstLine.c_str()); }
  std::string FirstLine;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
};

}  // namespace gloamer::testing
