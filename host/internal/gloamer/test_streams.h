// Test-only helpers: scripted byte streams and a private state directory.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/format.h"
#include "core/pipe.h"
#include "gloamer/server.h"

namespace gloamer::testing {

// Hands out the given pieces one Read at a time (a piece split further when
// the caller asks for less), then end of input.
class ScriptReader : public core::Reader {
 public:
  explicit ScriptReader(std::vector<core::Bytes> pieces) : pieces_(std::move(pieces)) {}
  core::Result<size_t> Read(uint8_t* buf, size_t n) override {
    while (i_ < pieces_.size() && pos_ == pieces_[i_].size()) i_++, pos_ = 0;
    if (i_ == pieces_.size()) return core::ErrEOF();
    size_t k = std::min(n, pieces_[i_].size() - pos_);
    std::copy_n(pieces_[i_].begin() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::vector<core::Bytes> pieces_;
  size_t i_ = 0, pos_ = 0;
};

// Bytes pushed by the test between calls; end of input when none are left.
class QueueReader : public core::Reader {
 public:
  void push(const core::Bytes& b) { q_.insert(q_.end(), b.begin(), b.end()); }
  core::Result<size_t> Read(uint8_t* buf, size_t n) override {
    if (q_.empty()) return core::ErrEOF();
    size_t k = std::min(n, q_.size());
    std::copy_n(q_.begin(), k, buf);
    q_.erase(q_.begin(), q_.begin() + k);
    return k;
  }

 private:
  core::Bytes q_;
};

// Keeps every write, and fails them all once failAfter writes are done.
class Sink : public core::Writer {
 public:
  core::Error Write(const uint8_t* p, size_t n) override {
    if (writes.size() >= failAfter) return core::Error::New("sink closed");
    writes.emplace_back(p, p + n);
    all.insert(all.end(), p, p + n);
    return core::Error();
  }
  std::vector<core::Bytes> writes;
  core::Bytes all;
  size_t failAfter = SIZE_MAX;
};

// The run's own scratch directory in TMPDIR, made before main and removed at
// the end by the process that made it. A death test's process, which ends
// with _exit and so keeps what it made, finds it in its environment and makes
// its places beneath it too.
class ScratchRoot {
 public:
  ScratchRoot() {
    if (const char* given = std::getenv(kEnv); given && *given) {
      path = given;
      return;
    }
    std::string t = (std::filesystem::temp_directory_path() / "gloamer-test-XXXXXX").string();
    if (!mkdtemp(t.data())) return;
    path = t;
    owner = ::getpid();
    ::setenv(kEnv, path.c_str(), 1);
  }
  ~ScratchRoot() {
    if (owner != ::getpid()) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string path;

 private:
  static constexpr const char* kEnv = "GLOAMER_TEST_SCRATCH";
  pid_t owner = -1;
};
inline ScratchRoot scratchRoot;

class TempDir {
 public:
  TempDir() {
    std::string t = scratchRoot.path + "/dir-XXXXXX";
    path = mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& rel) const { return (std::filesystem::path(path) / rel).string(); }
  void write(const std::string& rel, const std::string& content) const {
    std::filesystem::create_directories(std::filesystem::path(*this / rel).parent_path());
    std::ofstream(*this / rel, std::ios::binary) << content;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(*this / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string path;
};

inline core::Bytes B(std::initializer_list<int> v) {
  core::Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// Options that keep the server on loopback; logs, when given, collects its lines.
inline Options loopbackOptions(const std::string& stateDir, std::vector<std::string>* logs = nullptr) {
  Options o;
  o.StateDir = stateDir;
  o.DefaultTNFSHost = "127.0.0.1";
  o.ProbeAddress = "127.0.0.1";
  if (logs) {
    o.Logger = [logs](std::string_view fmt, std::span<const core::Arg> args) {
      logs->push_back(core::FormatArgs(fmt, args));
    };
  }
  return o;
}

// s cut to size bytes, zero-padded to size.
inline core::Bytes padded(std::string_view s, size_t size) {
  core::Bytes b(size, 0);
  std::copy_n(s.begin(), std::min(s.size(), size), b.begin());
  return b;
}

inline core::Bytes operator+(core::Bytes a, const core::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace gloamer::testing
